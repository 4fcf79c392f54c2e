// The two local-storage keys the early script in index.html reads before the first render.
export const THEME_CACHE = 'theme_cache';
export const LANG_CACHE = 'lang_cache';

export function writeCache(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage refused (private mode, quota): the settings file stays the authority.
  }
}

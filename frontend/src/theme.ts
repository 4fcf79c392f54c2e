// Dark and light theme: the root's data-theme attribute and the theme button's icon.
import { SetTheme, errorText } from './bridge';
import { THEME_CACHE, writeCache } from './cache';
import { state } from './state';

function showIcons(theme: string): void {
  const sun = document.querySelector<HTMLElement>('.sun-icon');
  const moon = document.querySelector<HTMLElement>('.moon-icon');
  if (!sun || !moon) return;
  // The icon shows the theme in use, not the one a click would choose.
  const dark = theme === 'dark';
  sun.style.display = dark ? 'none' : '';
  moon.style.display = dark ? '' : 'none';
}

/** Start-up step: show the current theme. */
export function applyTheme(): void {
  document.documentElement.setAttribute('data-theme', state.currentTheme);
  showIcons(state.currentTheme);
}

export async function toggleTheme(): Promise<void> {
  state.currentTheme = state.currentTheme === 'light' ? 'dark' : 'light';
  const theme = state.currentTheme;
  document.documentElement.setAttribute('data-theme', theme);
  showIcons(theme);
  try {
    await SetTheme(theme);
    writeCache(THEME_CACHE, theme);
  } catch (err) {
    console.error('Failed to save theme:', errorText(err));
  }
}

// The page's own state, held for the life of the page.
import type { BuildConfig, TextTables } from './bridge';

export type Page = 'welcome' | 'config' | 'build';

export const state = {
  currentLanguage: 'zh',
  currentTheme: 'light',
  currentPage: 'welcome' as string,
  /** Set while a build started from the build page has not been handled to its end. */
  building: false,
  /** The in-memory build choices; after a clear it has no fields at all. */
  workingConfig: {} as BuildConfig,
  textTables: {} as TextTables,
  eulaText: '',
};

/** Step lock: while a build runs the step indicator takes no clicks. */
export function setStepLock(locked: boolean): void {
  document.querySelectorAll<HTMLElement>('.step-item').forEach((item) => {
    item.style.pointerEvents = locked ? 'none' : 'auto';
    item.style.opacity = locked ? '0.6' : '1';
  });
}

export const lockSteps = () => setStepLock(true);
export const releaseSteps = () => setStepLock(false);

// Entry point: exposes the markup's handlers and runs the start-up sequence.
import { GetSettings, errorText, on } from './bridge';
import { LANG_CACHE, THEME_CACHE, writeCache } from './cache';
import { closeDescriptionModal, showDescription } from './dialogs/description';
import { checkEULA, installEULAButtons, installEULADialog, showEULA } from './dialogs/eula';
import { installMessageDialog } from './dialogs/message';
import { installPasswordDialog } from './dialogs/password';
import { updateVersionFooter } from './footer';
import { applyTexts, loadTextTables } from './i18n';
import { imageViewGlobals } from './imageview';
import { installLangDropdownCloser, switchLanguage, toggleLangDropdown } from './language';
import { markSteps, showPage } from './navigation';
import { buildGlobals, logText, onBuildComplete, onBuildLog, onBuildProgress } from './pages/build';
import { buildFileCards, configGlobals, loadSavedConfig } from './pages/config';
import { welcomeGlobals } from './pages/welcome';
import { lockSteps, releaseSteps, state } from './state';
import { applyTheme, toggleTheme } from './theme';

Object.assign(window, {
  showPage,
  toggleTheme,
  toggleLangDropdown,
  switchLanguage,
  showEULA,
  showDescription,
  closeDescriptionModal,
  ...welcomeGlobals,
  ...configGlobals,
  ...imageViewGlobals,
  ...buildGlobals,
});

// The page state, the step lock and the whole build log, for automation and tests.
Object.defineProperty(window, '__kestrimor', { value: { state, lockSteps, releaseSteps, logText }, enumerable: false });

async function loadSettings(): Promise<void> {
  try {
    const settings = await GetSettings();
    const language = settings?.language;
    if (typeof language === 'string' && language !== '') {
      state.currentLanguage = language;
      writeCache(LANG_CACHE, language);
      document.documentElement.setAttribute('lang', language);
    }
    const theme = settings?.theme;
    if (typeof theme === 'string' && theme !== '') {
      state.currentTheme = theme;
      writeCache(THEME_CACHE, theme);
    }
  } catch (err) {
    console.error('Failed to load settings:', errorText(err));
  }
}

// Each step reports its own failure and the sequence goes on.
async function startUp(): Promise<void> {
  await loadSettings();
  await loadTextTables();
  applyTexts();
  await checkEULA();
  await loadSavedConfig();
  applyTheme();
  await updateVersionFooter();
  installLangDropdownCloser();
  installEULAButtons();
  on('build:log', () => onBuildLog());
  on('build:progress', (percent) => onBuildProgress(percent));
  on('build:complete', onBuildComplete);
  // A page loaded while a build runs shows its log so far.
  onBuildLog();
}

buildFileCards();
// The page's own dialogs, in stacking order (a later one covers an earlier one).
installPasswordDialog();
installMessageDialog();
installEULADialog();
void startUp().catch((err) => console.error('Start-up failed:', errorText(err)));
markSteps('welcome');

// The language selector in the header.
import { SetLanguage, errorText } from './bridge';
import { LANG_CACHE, writeCache } from './cache';
import { updateVersionFooter } from './footer';
import { applyTexts, loadTextTables } from './i18n';
import { state } from './state';

function dropdown(): HTMLElement | null {
  return document.getElementById('lang-dropdown');
}

export function toggleLangDropdown(): void {
  dropdown()?.classList.toggle('active');
}

export function closeLangDropdown(): void {
  dropdown()?.classList.remove('active');
}

/** Closes the language list on any click outside the selector. */
export function installLangDropdownCloser(): void {
  document.addEventListener('click', (event) => {
    const selector = document.querySelector('.lang-selector');
    const target = event.target;
    if (selector && target instanceof Node && selector.contains(target)) return;
    closeLangDropdown();
  });
}

export async function switchLanguage(code: string): Promise<void> {
  state.currentLanguage = code;
  closeLangDropdown();
  try {
    await SetLanguage(code);
  } catch (err) {
    console.error('Failed to switch language:', errorText(err));
    applyTexts();
    await updateVersionFooter();
    return;
  }
  writeCache(LANG_CACHE, code);
  document.documentElement.setAttribute('lang', code);
  await loadTextTables();
  applyTexts();
  await updateVersionFooter();
}

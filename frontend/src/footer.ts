// The version line in the footer.
import { GetVersion, errorText } from './bridge';
import { footerPrefix, rightsNotice } from './i18n';
import { state } from './state';

export async function updateVersionFooter(): Promise<void> {
  try {
    const version = await GetVersion();
    const target = document.getElementById('version-text');
    if (!target || typeof version !== 'string' || version === '') return;
    const lang = state.currentLanguage;
    target.textContent = `${footerPrefix(lang)}${version.trim()} ${rightsNotice(lang)}`;
  } catch (err) {
    console.error('Failed to load version info:', errorText(err));
  }
}

// Text tables, the text lookup and the text application.
import { GetLanguageResources, errorText, type TextTable } from './bridge';
import { FALLBACK_TEXTS } from './fallback-texts';
import { state } from './state';

interface LanguageInfo {
  label: string;
  footerPrefix: string;
  rights: string;
}

export const LANGUAGES: Record<string, LanguageInfo> = {
  zh: { label: '简体中文', footerPrefix: '版本 ', rights: '© 2026 Kestrimor. 保留所有权利。' },
  en: { label: 'English', footerPrefix: 'Version ', rights: '© 2026 Kestrimor. All rights reserved.' },
  'zh-tw': { label: '繁體中文', footerPrefix: '版本 ', rights: '© 2026 Kestrimor. 保留所有權利。' },
};

function languageInfo(code: string): LanguageInfo | undefined {
  return Object.prototype.hasOwnProperty.call(LANGUAGES, code) ? LANGUAGES[code] : undefined;
}

/** The table of the current language, or the "zh" one when the tables have none. */
export function currentTable(): TextTable {
  const tables = state.textTables;
  const own = (code: string) =>
    Object.prototype.hasOwnProperty.call(tables, code) && tables[code] && typeof tables[code] === 'object'
      ? tables[code]
      : undefined;
  return own(state.currentLanguage) ?? own('zh') ?? {};
}

function textOf(table: TextTable, key: string): string {
  const value = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
  return typeof value === 'string' ? value : '';
}

/**
 * A text of the served tables with the simplified Chinese words the page shows until the tables
 * arrive. Those words are the "zh" table's own: the text-table test reads every such pair from the
 * page's sources, written as an object literal of a quoted key and then a quoted text, and holds
 * it against the tables.
 */
export interface KeyedText {
  readonly key: string;
  readonly text: string;
}

/** Text lookup: the current table's text for key, or the caller's default when it is empty. */
export function t(key: string, fallback: string): string {
  const text = textOf(currentTable(), key);
  return text !== '' ? text : fallback;
}

/** Rewrites every element marked with a text key; empty texts leave the element as it is. */
export function applyTexts(): void {
  const table = currentTable();
  document.querySelectorAll<HTMLElement>('[data-i18n]').forEach((el) => {
    const text = textOf(table, el.dataset.i18n ?? '');
    if (text !== '') el.textContent = text;
  });
  document.querySelectorAll<HTMLElement>('[data-i18n-placeholder]').forEach((el) => {
    const text = textOf(table, el.dataset.i18nPlaceholder ?? '');
    if (text !== '') el.setAttribute('placeholder', text);
  });
  const label = document.getElementById('current-lang');
  if (label) label.textContent = languageInfo(state.currentLanguage)?.label ?? '';
  document.querySelectorAll<HTMLElement>('.lang-option').forEach((opt) => {
    opt.classList.toggle('selected', opt.dataset.lang === state.currentLanguage);
  });
}

export async function loadTextTables(): Promise<void> {
  try {
    const tables = await GetLanguageResources();
    if (!tables || typeof tables !== 'object') throw new Error('no text tables in the answer');
    state.textTables = tables;
  } catch (err) {
    console.error('Failed to load language resources:', errorText(err));
    state.textTables = FALLBACK_TEXTS;
  }
}

export function footerPrefix(code: string): string {
  return (languageInfo(code) ?? LANGUAGES.zh).footerPrefix;
}

export function rightsNotice(code: string): string {
  return code === 'en' || code === 'zh-tw' ? LANGUAGES[code].rights : LANGUAGES.zh.rights;
}

// The configuration page: the image, the image name and four lists of files.
import {
  HasSudoPassword,
  LoadConfig,
  SaveConfig,
  SelectDirectory,
  SelectFile,
  SelectMultipleFiles,
  TrackEvent,
  errorText,
  type BuildConfig,
} from '../bridge';
import { showMessage } from '../dialogs/message';
import { el, lineIcon, setLabel, type Shape } from '../dom';
import { t, type KeyedText } from '../i18n';
import { updateViewImageButton } from '../imageview';
import { LIST_KIND_INFO, LIST_KINDS, type ListKind, type ListKindInfo } from '../list-kinds';
import { showPage } from '../navigation';
import { askPassword } from '../password';
import { state } from '../state';

const INFO_ICON: readonly Shape[] = [
  ['circle', { cx: '12', cy: '12', r: '9' }],
  ['path', { d: 'M12 16v-4.5M12 8h.01' }],
];
const OPTIONAL: KeyedText = { key: 'optional', text: '可选' };

function labelled<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text: KeyedText) {
  const node = el(tag, className);
  setLabel(node, text);
  return node;
}

// The card clicks reach the handlers by name, as the rest of the page's markup does.
function fileCard({ kind, title, hint, icon }: ListKindInfo): HTMLElement {
  const card = el('div', 'config-card');
  card.id = `${kind}-card`;
  card.setAttribute('onclick', `selectMultipleFiles('${kind}')`);
  const iconBox = el('div', 'config-card-icon');
  iconBox.appendChild(lineIcon(20, icon));
  const info = el('button', 'info-btn');
  info.type = 'button';
  info.title = '说明';
  info.setAttribute('onclick', `event.stopPropagation(); showDescription('${kind}')`);
  info.appendChild(lineIcon(16, INFO_ICON));
  const header = el('div', 'config-card-header');
  header.append(
    iconBox,
    labelled('h3', 'config-card-title', title),
    info,
    el('span', 'card-header-spacer'),
    labelled('span', 'config-badge badge-optional', OPTIONAL),
  );
  const empty = labelled('div', 'file-list-empty', hint);
  empty.id = `${kind}-empty`;
  const list = el('div', 'file-list');
  list.id = `${kind}-list`;
  list.setAttribute('style', 'display: none');
  const body = el('div', 'config-card-body');
  body.append(empty, list);
  card.append(header, body);
  return card;
}

/** Start-up: adds the four file cards after the image-name card. */
export function buildFileCards(): void {
  document.querySelector('#config-page .config-grid')?.append(...LIST_KIND_INFO.map(fileCard));
}

function isListKind(kind: string): kind is ListKind {
  return (LIST_KINDS as readonly string[]).includes(kind);
}

function input(id: string): HTMLInputElement | null {
  const field = document.getElementById(id);
  return field instanceof HTMLInputElement ? field : null;
}

function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

function asList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
}

function asText(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

// Built from separate elements with plain text, so any character in a path shows literally.
function fileChip(kind: ListKind, path: string): HTMLElement {
  const chip = el('div', 'file-item');
  chip.title = path;
  const name = el('span', 'file-name', baseName(path));
  const remove = el('button', 'file-remove', '×');
  remove.type = 'button';
  remove.setAttribute('aria-label', `${t('clear', '清除')} ${baseName(path)}`);
  remove.addEventListener('click', (event) => {
    event.stopPropagation();
    void removeFile(kind, path);
  });
  chip.append(name, remove);
  return chip;
}

export function renderFileList(kind: ListKind): void {
  const listEl = document.getElementById(`${kind}-list`);
  const emptyEl = document.getElementById(`${kind}-empty`);
  if (!listEl) return;
  const paths = asList(state.workingConfig[kind]);
  if (paths.length > 0) {
    listEl.replaceChildren(...paths.map((p) => fileChip(kind, p)));
    listEl.style.display = 'flex';
    if (emptyEl) emptyEl.style.display = 'none';
  } else {
    listEl.replaceChildren();
    listEl.style.display = 'none';
    if (emptyEl) emptyEl.style.display = '';
  }
}

function renderAllLists(): void {
  for (const kind of LIST_KINDS) renderFileList(kind);
}

// Asks a file dialog for one path and shows a chosen one in the kind's text field.
async function pickInto(kind: string, ask: (kind: string) => Promise<unknown>): Promise<string> {
  const path = asText(await ask(kind));
  const field = path ? input(`${kind}-path`) : null;
  if (field) field.value = path;
  return path;
}

export async function selectFile(kind: string): Promise<void> {
  try {
    const path = await pickInto(kind, SelectFile);
    if (!path || kind !== 'iso') return;
    state.workingConfig.iso = path;
    try {
      await SaveConfig(state.workingConfig);
    } finally {
      // The field shows the new path even when the save failed.
      updateViewImageButton();
    }
    try {
      await TrackEvent('image_select', { image_name: baseName(path) });
    } catch (err) {
      console.error('Analytics image select tracking failed:', errorText(err));
    }
  } catch (err) {
    console.error('Failed to select file:', errorText(err));
  }
}

export async function selectMultipleFiles(kind: string): Promise<void> {
  if (!isListKind(kind)) return;
  try {
    const picked = await SelectMultipleFiles(kind);
    if (!Array.isArray(picked) || picked.length === 0) return;
    const config = state.workingConfig;
    const list = Array.isArray(config[kind]) ? (config[kind] as string[]) : (config[kind] = []);
    let added = 0;
    for (const path of picked) {
      if (typeof path !== 'string' || list.includes(path)) continue;
      list.push(path);
      added++;
    }
    if (added === 0) return;
    renderFileList(kind);
    await SaveConfig(config);
  } catch (err) {
    console.error('Failed to select files:', errorText(err));
  }
}

export async function removeFile(kind: string, path: string): Promise<void> {
  if (!isListKind(kind)) return;
  const config = state.workingConfig;
  const list = config[kind];
  if (!Array.isArray(list)) return;
  const kept = list.filter((p) => p !== path);
  if (kept.length > 0) config[kind] = kept;
  else delete config[kind];
  renderFileList(kind);
  try {
    await SaveConfig(config);
  } catch {
    // Not reported: the next change saves the whole configuration again.
  }
}

export async function selectDirectory(kind: string): Promise<void> {
  try {
    await pickInto(kind, SelectDirectory);
  } catch (err) {
    console.error('Failed to select directory:', errorText(err));
  }
}

export async function clearConfig(): Promise<void> {
  if (!window.confirm(t('clear_config_confirm', '确定要清空所有配置吗？'))) return;
  const iso = input('iso-path');
  const version = input('version');
  if (iso) iso.value = '';
  if (version) version.value = '';
  state.workingConfig = {};
  renderAllLists();
  updateViewImageButton();
  SaveConfig({}).catch(() => {
    // Not reported; the page already shows the cleared state.
  });
  await showMessage(t('notice', '提示'), t('clear_config_success', '配置已清空'));
}

export async function continueToBuild(): Promise<void> {
  if ((input('iso-path')?.value ?? '') === '') {
    await showMessage(t('notice', '提示'), `${t('iso_file', '镜像文件')} ${t('required', '必填')}`);
    return;
  }
  try {
    // One prompt here, no second attempt: the page switch below runs the loop if still needed.
    if (!(await HasSudoPassword()) && !(await askPassword({ retry: false }))) return;
  } catch (err) {
    console.error('Failed to check sudo password:', errorText(err));
    return;
  }
  await showPage('build');
}

/** Start-up step: fill the form and the working configuration from the saved build.conf. */
export async function loadSavedConfig(): Promise<void> {
  try {
    const saved = await LoadConfig();
    if (!saved || typeof saved !== 'object') return;
    const iso = asText(saved.iso);
    const name = asText(saved.isovERSION);
    const isoField = input('iso-path');
    const versionField = input('version');
    if (isoField) isoField.value = iso;
    if (versionField) versionField.value = name;
    const config: BuildConfig = {
      iso,
      package: asList(saved.package),
      logo: asList(saved.logo),
      driver: asList(saved.driver),
      config: asList(saved.config),
      isovERSION: name,
    };
    state.workingConfig = config;
    renderAllLists();
    updateViewImageButton();
  } catch (err) {
    console.error('Failed to load config:', errorText(err));
  }
}

/** Handlers the config page's markup calls by name. */
export const configGlobals: Record<string, unknown> = {
  selectFile,
  selectMultipleFiles,
  removeFile,
  selectDirectory,
  clearConfig,
  continueToBuild,
};

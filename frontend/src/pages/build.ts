// Build page: start, follow and cancel a build; the status card, progress bar and build log.
import {
  CancelBuild,
  GetBuildLog,
  GetBuildLogText,
  OpenBuildLog,
  SaveConfig,
  ShowInFolder,
  StartBuild,
  errorText,
  type BuildComplete,
} from '../bridge';
import { showMessage } from '../dialogs/message';
import { t } from '../i18n';
import { lockSteps, releaseSteps, state } from '../state';
import { BuildLog } from './build-log';
import { copyFromButton } from '../clipboard';
import { el, lineIcon, type Shape } from '../dom';

const OUTCOME_CLASSES = ['status-success', 'status-error', 'status-cancelled'];

const byId = (id: string) => document.getElementById(id);

let cancelling = false;
// The outcome dialog on screen, so that a later error waits for it instead of replacing it.
let outcomeShown: Promise<void> | null = null;
// Start calls not yet answered, and completions that arrived meanwhile: a build that fails at
// once can report its end before its StartBuild answer, and must still leave the page idle.
let pendingStarts = 0;
let heldCompletions: BuildComplete[] = [];
// A progress value that arrived before the start answer wins over the reset to 0.
let progressDuringStart: number | null = null;

let log: BuildLog | null = null;
function buildLog(): BuildLog | null {
  if (!log) {
    const el = byId('terminal-output');
    // While the log streams, the spinner holds still (see BuildLog). A data mark, so the card's
    // classes stay its look alone.
    if (el)
      log = new BuildLog(el, { lines: GetBuildLog, text: GetBuildLogText }, (streaming) =>
        byId('status-card')?.toggleAttribute('data-log-streaming', streaming),
      );
  }
  return log;
}

function setDisabled(id: string, disabled: boolean): void {
  const el = byId(id);
  if (el instanceof HTMLButtonElement) el.disabled = disabled;
}

function setProgress(value: unknown): void {
  const bar = byId('progress-bar');
  const percent = byId('progress-percent');
  if (bar) bar.style.width = `${value}%`;
  if (percent) percent.textContent = `${value}%`;
}

function setStatus(look: string | null, text: string): void {
  const card = byId('status-card');
  if (card) {
    card.classList.remove(...OUTCOME_CLASSES);
    if (look) card.classList.add(look);
  }
  const value = byId('status-value');
  if (value) value.textContent = text;
}

// Running: the start and back buttons are off, the status and progress show, the steps are locked.
function setRunning(running: boolean): void {
  state.building = running;
  setDisabled('build-btn', running);
  setDisabled('back-config-btn', running);
  const wrapper = byId('status-wrapper');
  if (wrapper) wrapper.style.display = running ? 'flex' : 'none';
  if (running) lockSteps();
  else releaseSteps();
}

/**
 * Lays out the running build's status and progress cards once, unseen, while the page is shown.
 * Their first layout picks the fonts of their sizes and weights, which takes some 100 ms; done at
 * Start, it held up the first frames of the build and its first lines.
 */
let statusCardsPrepared = false;
export function prepareStatusCards(): void {
  const wrapper = byId('status-wrapper');
  if (!wrapper || state.building || statusCardsPrepared) return;
  statusCardsPrepared = true;
  const { display, visibility } = wrapper.style;
  wrapper.style.visibility = 'hidden';
  wrapper.style.display = 'flex';
  void wrapper.offsetHeight;
  wrapper.style.display = display;
  wrapper.style.visibility = visibility;
}

// ---- elapsed time ----

let startedAt = 0;
let elapsedTimer: ReturnType<typeof setInterval> | null = null;

/** "2 min 14 s", "9 s" (with the page's language's units). */
export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const minutes = Math.floor(total / 60);
  const seconds = total % 60;
  const sec = `${seconds} ${t('unit_sec', '秒')}`;
  return minutes > 0 ? `${minutes} ${t('unit_min', '分')} ${sec}` : sec;
}

function showElapsed(): string {
  const text = formatElapsed(Date.now() - startedAt);
  const el = byId('status-elapsed');
  if (el) el.textContent = text;
  return text;
}

function startElapsed(): void {
  stopElapsed();
  startedAt = Date.now();
  showElapsed();
  elapsedTimer = setInterval(showElapsed, 1000);
}

function stopElapsed(): void {
  if (elapsedTimer !== null) clearInterval(elapsedTimer);
  elapsedTimer = null;
}

// ---- the finished build's card ----

function setShown(id: string, shown: boolean, display = ''): void {
  const el = byId(id);
  if (el) el.style.display = shown ? display : 'none';
}

function hideResult(): void {
  setShown('build-result', false);
}

function fileName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

// The outcome, the time taken and, after a success, the image and the saved log.
function showResult(look: string, text: string, elapsed: string, output: string | null): void {
  const card = byId('build-result');
  if (!card) return;
  card.classList.remove(...OUTCOME_CLASSES);
  card.classList.add(look);
  const status = byId('result-status');
  if (status) status.textContent = text;
  const time = byId('result-elapsed');
  if (time) time.textContent = elapsed;
  const name = byId('result-output-name');
  if (name) {
    name.textContent = output ? fileName(output) : '';
    name.title = output ?? '';
  }
  const success = look === 'status-success';
  setShown('result-output', success && !!output);
  setShown('show-in-folder-btn', success && !!output);
  setShown('open-log-link', success);
  card.style.display = 'flex';
}

async function runAction(action: () => Promise<void>, what: string): Promise<void> {
  try {
    await action();
  } catch (err) {
    const reason = errorText(err);
    console.error(`${what} failed:`, reason);
    await showMessage(t('error', '错误'), reason);
  }
}

export function showInFolder(): Promise<void> {
  return runAction(ShowInFolder, 'ShowInFolder');
}

export function openBuildLog(): Promise<void> {
  return runAction(OpenBuildLog, 'OpenBuildLog');
}

function enterRunning(): void {
  hideResult();
  startElapsed();
  setRunning(true);
  setStatus(null, t('build_running', '构建中...'));
  setProgress(progressDuringStart ?? 0);
}

export async function startBuild(): Promise<void> {
  const config = state.workingConfig;
  if (!config.iso) {
    await showMessage(t('notice', '提示'), `${t('iso_file', '镜像文件')} ${t('required', '必填')}`);
    return;
  }
  buildLog()?.clear();
  pendingStarts += 1;
  if (pendingStarts === 1) progressDuringStart = null;
  let failure: string | null = null;
  try {
    await SaveConfig(config);
    await StartBuild(config);
  } catch (err) {
    failure = errorText(err);
  } finally {
    pendingStarts -= 1;
  }
  if (failure === null) enterRunning();
  const held = pendingStarts === 0 ? heldCompletions.splice(0) : [];
  if (failure !== null) {
    console.error('Failed to start build:', failure);
    const shown = showMessage(t('error', '错误'), `Failed to start build: ${failure}`);
    if (held.length === 0) return shown;
  }
  for (const result of held) await handleCompletion(result);
}

const CANCEL_ICON: readonly Shape[] = [
  ['circle', { cx: '12', cy: '12', r: '10' }],
  ['path', { d: 'm15 9-6 6M9 9l6 6' }],
];

function restoreCancelButton(): void {
  const btn = byId('cancel-btn');
  if (!(btn instanceof HTMLButtonElement)) return;
  btn.disabled = false;
  btn.classList.remove('busy');
  const label = el('span', undefined, t('cancel_build', '取消构建'));
  label.dataset.i18n = 'cancel_build';
  btn.replaceChildren(lineIcon(16, CANCEL_ICON), label);
}

function showBusyCancelButton(): void {
  const btn = byId('cancel-btn');
  if (!(btn instanceof HTMLButtonElement)) return;
  btn.disabled = true;
  btn.classList.add('busy');
  const spinner = el('span', 'btn-busy-spinner');
  spinner.setAttribute('aria-hidden', 'true');
  btn.replaceChildren(spinner, el('span', undefined, t('cancelling_build', '取消中...')));
}

function showCancellingOverlay(): void {
  removeCancellingOverlay();
  const overlay = el('div', 'cancelling-overlay');
  overlay.id = 'cancelling-overlay';
  overlay.setAttribute('role', 'alertdialog');
  overlay.setAttribute('aria-busy', 'true');
  const card = el('div', 'cancelling-content');
  card.append(
    el('div', 'spinner cancelling-spinner'),
    el('div', 'cancelling-text', t('cancelling_build', '正在取消构建...')),
    el('div', 'cancelling-subtext', t('please_wait', '请稍候')),
  );
  overlay.appendChild(card);
  document.body.appendChild(overlay);
}

function removeCancellingOverlay(): void {
  byId('cancelling-overlay')?.remove();
}

export async function cancelBuild(): Promise<void> {
  console.log('cancelBuild clicked');
  if (cancelling) return;
  cancelling = true;
  showBusyCancelButton();
  showCancellingOverlay();
  console.log('Calling CancelBuild...');
  try {
    await CancelBuild();
    console.log('CancelBuild returned');
  } catch (err) {
    const reason = errorText(err);
    console.error('Failed to cancel build:', reason);
    // The completion may already have ended the cancel; only undo what is still ours.
    if (cancelling) {
      removeCancellingOverlay();
      cancelling = false;
      restoreCancelButton();
    }
    if (outcomeShown) await outcomeShown;
    await showMessage(t('error', '错误'), `取消构建失败: ${reason}`);
  }
}

export function onBuildLog(): void {
  buildLog()?.notice();
}

export function onBuildProgress(percent: unknown): void {
  if (pendingStarts > 0) progressDuringStart = percent as number;
  setProgress(percent);
}

export function onBuildComplete(result: BuildComplete): void {
  if (pendingStarts > 0) {
    heldCompletions.push(result);
    return;
  }
  void handleCompletion(result);
}

async function handleCompletion(result: BuildComplete): Promise<void> {
  const message = typeof result?.message === 'string' ? result.message : '';
  const wasCancelled = result?.cancelled === true;
  if (cancelling || wasCancelled) {
    removeCancellingOverlay();
    cancelling = false;
    restoreCancelButton();
  }
  const elapsed = elapsedTimer !== null ? showElapsed() : (byId('status-elapsed')?.textContent ?? '');
  stopElapsed();
  const output = typeof result?.output === 'string' && result.output !== '' ? result.output : null;
  let look: string;
  let text: string;
  let title: string;
  let content: string;
  if (wasCancelled) {
    text = t('build_cancelled', '已取消');
    look = 'status-cancelled';
    title = text;
    content = t('build_cancelled_message', '构建已被取消');
  } else if (result?.status === 'success') {
    text = t('build_success', '构建成功');
    look = 'status-success';
    title = text;
    content = text;
  } else {
    text = `${t('build_failed', '构建失败')}: ${message}`;
    look = 'status-error';
    title = t('build_failed', '构建失败');
    content = text;
  }
  // The outcome stills the spinner at once; the dialog comes with the whole log under it.
  setStatus(look, text);
  const shown = (buildLog()?.settle() ?? Promise.resolve()).then(() => {
    const dialog = showMessage(title, content);
    showResult(look, text, elapsed, output);
    return dialog;
  });
  outcomeShown = shown;
  await shown;
  if (outcomeShown === shown) outcomeShown = null;
  setRunning(false);
}

export function clearOutput(): void {
  buildLog()?.clear();
}

/** The whole log since the last clear, as the copy button takes it (read from the back end). */
export function logText(): Promise<string> {
  return buildLog()?.text() ?? Promise.resolve('');
}

export async function copyOutput(button: HTMLElement): Promise<void> {
  let text: string;
  try {
    text = await logText();
  } catch (err) {
    console.error('Failed to copy:', errorText(err));
    return;
  }
  await copyFromButton(button, text);
}

/** Handlers the build page's markup calls by name. */
export const buildGlobals: Record<string, unknown> = {
  startBuild,
  cancelBuild,
  clearOutput,
  copyOutput,
  showInFolder,
  openBuildLog,
};

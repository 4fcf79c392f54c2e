// Copies text to the system clipboard, and the copy buttons' brief "copied" look.
import { errorText } from './bridge';
import { t } from './i18n';

const COPIED_MS = 1500;
const resetTimers = new WeakMap<HTMLElement, number>();

export async function writeClipboard(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  // Engines without the async clipboard: copy through a hidden selection.
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand('copy');
  area.remove();
  if (!ok) throw new Error('copy command refused');
}

function showCopied(button: HTMLElement, copied: boolean): void {
  const copyIcon = button.querySelector<SVGElement>('.copy-icon');
  const checkIcon = button.querySelector<SVGElement>('.check-icon');
  const label = button.querySelector<HTMLElement>('.copy-label');
  if (copyIcon) copyIcon.style.display = copied ? 'none' : '';
  if (checkIcon) checkIcon.style.display = copied ? '' : 'none';
  if (label) label.textContent = copied ? t('copied', '已复制') : t('copy', '复制');
}

/**
 * Copies text for a copy button. Once the clipboard took it, the button shows its check icon (and
 * its label, where it has one, says so) until 1500 ms after the last copy; a refusal is only logged.
 */
export async function copyFromButton(button: HTMLElement | null | undefined, text: string): Promise<void> {
  try {
    await writeClipboard(text);
  } catch (err) {
    console.error('Failed to copy:', errorText(err));
    return;
  }
  if (!button) return;
  showCopied(button, true);
  const pending = resetTimers.get(button);
  if (pending !== undefined) clearTimeout(pending);
  resetTimers.set(
    button,
    window.setTimeout(() => {
      resetTimers.delete(button);
      showCopied(button, false);
    }, COPIED_MS),
  );
}

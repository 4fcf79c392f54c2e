// The output dialog: a read-only panel of preformatted text with an optional copy button.
import { t } from '../i18n';
import { copyFromButton } from '../clipboard';
import { el, lineIcon } from '../dom';
import { buildDialog, type ButtonOptions } from './frame';

// Builds the dialog at the end of the body; title and text are shown as plain text.
export function showOutputModal(title: string, text: string, copyable: boolean): HTMLElement {
  document.querySelectorAll('.output-modal').forEach((old) => old.remove());
  const close = () => dialog.root.remove();

  const pre = el('pre', undefined, text);
  pre.id = 'modal-content-pre';
  const buttons: ButtonOptions[] = [];
  if (copyable) {
    const check = lineIcon(16, [['path', { d: 'M20 6 9 17l-5-5' }]], { class: 'check-icon' });
    check.style.display = 'none';
    buttons.push({
      className: 'btn btn-secondary output-copy-btn',
      tooltip: t('copy', '复制'),
      content: [
        lineIcon(
          16,
          [
            ['path', { d: 'M8 8h11a1 1 0 0 1 1 1v11a1 1 0 0 1-1 1H8a1 1 0 0 1-1-1V9a1 1 0 0 1 1-1z' }],
            ['path', { d: 'M4 16V5a1 1 0 0 1 1-1h11' }],
          ],
          { class: 'copy-icon' },
        ),
        check,
        el('span', 'copy-label', t('copy', '复制')),
      ],
      onClick: (button) => void copyModalContent(button),
    });
  }
  buttons.push({ className: 'btn btn-primary', label: t('close', '关闭'), onClick: close });

  const dialog = buildDialog({
    look: 'output',
    title,
    closeMark: t('close', '关闭'),
    body: [pre],
    buttons,
    onDismiss: close,
    place: 'top',
  });
  return dialog.root;
}

// Global handler of the copy button; copies the dialog's text exactly as shown.
export function copyModalContent(button: HTMLElement): Promise<void> {
  return copyFromButton(button, document.getElementById('modal-content-pre')?.textContent ?? '');
}

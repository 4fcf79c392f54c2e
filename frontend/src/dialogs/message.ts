// The message dialog: one shared element, reused by every opening.
import { el } from '../dom';
import { t } from '../i18n';
import { buildDialog, hideModal, showModal } from './frame';

/** Start-up: adds the page's one message dialog, hidden. */
export function installMessageDialog(): void {
  const content = el('p');
  content.id = 'message-modal-content';
  buildDialog({
    look: 'frame',
    id: 'message-modal',
    cardClass: 'message-modal-content',
    role: 'alertdialog',
    title: '提示',
    titleId: 'message-modal-title',
    body: [content],
    buttons: [{ id: 'message-confirm-btn', className: 'btn btn-primary', label: '确认' }],
    place: 'page',
  });
}

/**
 * Shows title and content as plain text and resolves when the user dismisses the dialog
 * (its button, or Enter / Escape anywhere). Openings that overlap share the dialog: it shows
 * the latest texts, and one dismissal resolves all of them.
 */
export function showMessage(title: string, content: string): Promise<void> {
  const modal = document.getElementById('message-modal');
  const titleEl = document.getElementById('message-modal-title');
  const contentEl = document.getElementById('message-modal-content');
  const button = document.getElementById('message-confirm-btn');
  if (!modal || !titleEl || !contentEl || !button) return Promise.resolve();

  titleEl.textContent = title;
  contentEl.textContent = content;
  button.textContent = t('confirm', '确认');
  showModal(modal);

  return new Promise<void>((resolve) => {
    const dismiss = () => {
      hideModal(modal);
      button.removeEventListener('click', onClick);
      document.removeEventListener('keydown', onKey);
      resolve();
    };
    const onClick = () => dismiss();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Enter' && event.key !== 'Escape') return;
      // Keep the key from also activating whatever button holds the focus.
      event.preventDefault();
      dismiss();
    };
    button.addEventListener('click', onClick);
    document.addEventListener('keydown', onKey);
  });
}

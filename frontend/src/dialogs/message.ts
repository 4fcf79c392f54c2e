// The message dialog: one shared element, reused by every opening.
import { t } from '../i18n';
import { hideModal, showModal } from './frame';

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

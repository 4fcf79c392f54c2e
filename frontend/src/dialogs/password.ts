// The sudo password dialog and its prompt: one opening of it.
import { el } from '../dom';
import { t, type KeyedText } from '../i18n';
import { buildDialog, hideModal, showModal } from './frame';

// Read at every opening, so a language switch shows up at the next prompt.
const TITLE: KeyedText = { key: 'password_modal_title', text: '构建的操作需要获取更高权限' };
const PLACEHOLDER: KeyedText = { key: 'password_placeholder', text: '请输入密码' };
const CONFIRM: KeyedText = { key: 'password_confirm', text: '确认' };
const CANCEL: KeyedText = { key: 'password_cancel', text: '取消' };
const lookup = (text: KeyedText) => t(text.key, text.text);

/** Start-up: adds the password dialog, hidden. */
export function installPasswordDialog(): void {
  const input = el('input', 'password-input');
  input.type = 'password';
  input.id = 'password-input';
  input.autocomplete = 'off';
  input.placeholder = PLACEHOLDER.text;
  buildDialog({
    look: 'frame',
    id: 'password-modal',
    rootClass: 'password-modal',
    cardClass: 'password-modal-content',
    title: TITLE.text,
    titleId: 'password-modal-title',
    body: [input],
    buttons: [
      { id: 'password-cancel-btn', className: 'btn btn-secondary', label: CANCEL.text },
      { id: 'password-confirm-btn', className: 'btn btn-primary', label: CONFIRM.text },
    ],
    place: 'page',
  });
}

function byId<T extends HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

// Resolves with the typed text on confirm (possibly empty), or null on cancel.
export function promptPassword(): Promise<string | null> {
  const modal = byId<HTMLElement>('password-modal');
  const title = byId<HTMLElement>('password-modal-title');
  const input = byId<HTMLInputElement>('password-input');
  const confirmBtn = byId<HTMLButtonElement>('password-confirm-btn');
  const cancelBtn = byId<HTMLButtonElement>('password-cancel-btn');
  if (!modal || !input || !confirmBtn || !cancelBtn) return Promise.resolve(null);

  if (title) title.textContent = lookup(TITLE);
  input.placeholder = lookup(PLACEHOLDER);
  confirmBtn.textContent = lookup(CONFIRM);
  cancelBtn.textContent = lookup(CANCEL);
  input.value = '';
  showModal(modal);
  input.focus();

  return new Promise((resolve) => {
    const finish = (confirmed: boolean) => {
      const value = confirmed ? input.value : null;
      hideModal(modal);
      confirmBtn.removeEventListener('click', onConfirm);
      cancelBtn.removeEventListener('click', onCancel);
      input.removeEventListener('keydown', onKey);
      // The page keeps no copy of the secret once the prompt is over.
      input.value = '';
      resolve(value);
    };
    const onConfirm = () => finish(true);
    const onCancel = () => finish(false);
    const onKey = (e: KeyboardEvent) => {
      if (e.isComposing) return;
      if (e.key !== 'Enter' && e.key !== 'Escape') return;
      // The key belongs to the field: a dialog opened right after must not see it too.
      e.preventDefault();
      e.stopPropagation();
      finish(e.key === 'Enter');
    };
    confirmBtn.addEventListener('click', onConfirm);
    cancelBtn.addEventListener('click', onCancel);
    input.addEventListener('keydown', onKey);
  });
}

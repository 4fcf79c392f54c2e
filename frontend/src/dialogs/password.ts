// The sudo password prompt: one opening of the password dialog.
import { t } from '../i18n';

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

  // Texts are read at every opening so a language switch shows up at the next prompt.
  if (title) title.textContent = t('password_modal_title', '构建的操作需要获取更高权限');
  input.placeholder = t('password_placeholder', '请输入密码');
  confirmBtn.textContent = t('password_confirm', '确认');
  cancelBtn.textContent = t('password_cancel', '取消');
  input.value = '';
  modal.style.display = 'flex';
  input.focus();

  return new Promise((resolve) => {
    const finish = (confirmed: boolean) => {
      const value = confirmed ? input.value : null;
      modal.style.display = 'none';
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

// The image information view: asks the back end for the chosen image's history and shows it.
import { HasSudoPassword, ViewImageHistory, errorText } from './bridge';
import { t } from './i18n';
import { showMessage } from './dialogs/message';
import { copyModalContent, showOutputModal } from './dialogs/output';
import { askPassword } from './password';

let busy = false;

/** The view-image button is usable exactly when an image path is present. */
export function updateViewImageButton(): void {
  const button = document.getElementById('view-image-btn');
  const field = document.getElementById('iso-path');
  if (button instanceof HTMLButtonElement) button.disabled = !(field instanceof HTMLInputElement) || field.value === '';
}

function spinner(): HTMLElement {
  const s = document.createElement('span');
  s.className = 'btn-spinner';
  s.setAttribute('aria-hidden', 'true');
  return s;
}

export async function viewImageHistory(): Promise<void> {
  if (busy) return;
  const field = document.getElementById('iso-path') as HTMLInputElement | null;
  const path = field?.value ?? '';
  if (!path) {
    await showMessage(t('notice', '提示'), `${t('iso_file', '镜像文件')} ${t('required', '必填')}`);
    return;
  }

  busy = true;
  const button = document.getElementById('view-image-btn') as HTMLButtonElement | null;
  const saved = button ? Array.from(button.childNodes) : [];
  if (button) {
    button.disabled = true;
    button.classList.add('loading');
    const label = document.createElement('span');
    label.textContent = t('loading', '加载中...');
    button.replaceChildren(spinner(), label);
  }
  const restore = () => {
    busy = false;
    if (!button) return;
    button.classList.remove('loading');
    button.replaceChildren(...saved);
    // A language switch during the query could not reach the detached label.
    button.querySelectorAll<HTMLElement>('[data-i18n]').forEach((node) => {
      node.textContent = t(node.dataset.i18n ?? '', node.textContent ?? '');
    });
    button.disabled = false;
    updateViewImageButton();
  };

  try {
    const held = await HasSudoPassword();
    if (!held && !(await askPassword({ retry: true }))) return;
    const history = await ViewImageHistory(path);
    showOutputModal(t('image_info', '镜像信息'), history == null ? '' : String(history), true);
  } catch (err) {
    console.error('Failed to view image history:', errorText(err));
    await showMessage(t('error', '错误'), `${t('view_image_failed', '查看镜像历史失败')}: ${errorText(err)}`);
  } finally {
    restore();
  }
}

/** Handlers the image card's markup and the output dialog's copy button call by name. */
export const imageViewGlobals: Record<string, unknown> = { viewImageHistory, copyModalContent };

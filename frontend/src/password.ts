// The password loop: asks for the sudo password until the back end accepts one or the user cancels.
//
// Placeholder until the password dialog lands: it uses the web view's standard prompt. The page
// switch and the image view call only passwordLoop(), so replacing this module is enough.
import { SetSudoPassword } from './bridge';
import { t } from './i18n';

/** Resolves with the accepted password, or null when the user cancelled. */
export async function passwordLoop(): Promise<string | null> {
  for (;;) {
    const typed = window.prompt(t('password_modal_title', '构建的操作需要获取更高权限'), '');
    if (typed === null) return null;
    if (typed === '') continue;
    try {
      await SetSudoPassword(typed);
      return typed;
    } catch {
      window.alert(t('password_error', '密码错误，请重试'));
    }
  }
}

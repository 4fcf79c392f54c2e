// The password loop: asks for the sudo password until the back end accepts one or the user cancels.
import { SetSudoPassword } from './bridge';
import { showMessage } from './dialogs/message';
import { promptPassword } from './dialogs/password';
import { t } from './i18n';

/**
 * Resolves true once the back end holds an accepted password, false when the user cancelled.
 * The typed text goes only to SetSudoPassword; it is not handed back to the caller.
 */
export async function passwordLoop(): Promise<boolean> {
  // The error texts follow the language that was current when the loop started.
  const errorTitle = t('password_error', '密码错误');
  const errorMessage = t('password_error', '密码错误，请重试');
  for (;;) {
    const typed = await promptPassword();
    if (typed === null) return false;
    if (typed === '') continue;
    try {
      await SetSudoPassword(typed);
      return true;
    } catch {
      await showMessage(errorTitle, errorMessage);
    }
  }
}

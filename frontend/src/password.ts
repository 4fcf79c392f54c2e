// The one password flow: asks for the sudo password and hands it to the back end.
import { SetSudoPassword } from './bridge';
import { showMessage } from './dialogs/message';
import { promptPassword } from './dialogs/password';
import { t } from './i18n';

/**
 * Resolves true once the back end holds an accepted password, false when the asking ended
 * without one. With `retry` (the password loop) an empty or refused password asks again, and
 * only a cancel ends it; without it one prompt decides, and a refused password shows its own
 * error. The typed text goes only to SetSudoPassword; it is not handed back to the caller.
 */
export async function askPassword({ retry }: { retry: boolean }): Promise<boolean> {
  // The loop's error texts follow the language that was current when it started.
  const loopRefusal = retry ? [t('password_error', '密码错误'), t('password_error', '密码错误，请重试')] : null;
  for (;;) {
    const typed = await promptPassword();
    if (typed === null) return false;
    if (typed !== '') {
      try {
        await SetSudoPassword(typed);
        return true;
      } catch {
        if (loopRefusal) await showMessage(loopRefusal[0], loopRefusal[1]);
        else await showMessage(t('error', '错误'), t('password_error', '密码错误'));
      }
    }
    if (!retry) return false;
  }
}

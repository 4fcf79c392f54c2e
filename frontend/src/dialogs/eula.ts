// The licence-agreement dialog: consent mode at start-up, view mode from the footer link.
import { AcceptEULA, GetEULA, IsEULAAccepted, errorText } from '../bridge';
import { el } from '../dom';
import { state } from '../state';
import { buildDialog, hideModal, showModal } from './frame';

type Mode = 'consent' | 'view';

const REJECT_MESSAGES: Record<string, string> = {
  en: 'You must accept the EULA to use this application. Please close the application manually.',
  'zh-tw': '您必須接受許可協議才能使用本應用程式。請手動關閉應用程式。',
};
const REJECT_MESSAGE_ZH = '您必须接受许可协议才能使用本应用。请手动关闭应用。';

/** Start-up: adds the agreement dialog, hidden, its buttons hidden too (the mode shows them). */
export function installEULADialog(): void {
  const text = el('pre', 'eula-text');
  text.id = 'eula-text';
  buildDialog({
    look: 'frame',
    id: 'eula-modal',
    cardClass: 'eula-modal-content',
    title: { key: 'eula_title', text: '最终用户许可协议' },
    body: [text],
    buttons: [
      {
        id: 'eula-reject-btn',
        className: 'btn btn-secondary',
        label: { key: 'eula_reject', text: '不同意' },
        hidden: true,
      },
      {
        id: 'eula-accept-btn',
        className: 'btn btn-primary',
        label: { key: 'eula_accept', text: '同意' },
        hidden: true,
      },
      { id: 'eula-close-btn', className: 'btn btn-primary', label: { key: 'close', text: '关闭' }, hidden: true },
    ],
    place: 'page',
  });
}

function byId(id: string): HTMLElement | null {
  return document.getElementById(id);
}

function setDisplay(id: string, shown: boolean): void {
  const el = byId(id);
  if (el) el.style.display = shown ? '' : 'none';
}

export function openEULA(mode: Mode): void {
  const modal = byId('eula-modal');
  const text = byId('eula-text');
  if (!modal || !text) return;

  if (state.eulaText !== '') {
    text.textContent = state.eulaText;
  } else {
    GetEULA().then(
      (answer) => {
        state.eulaText = typeof answer === 'string' ? answer : '';
        text.textContent = state.eulaText !== '' ? state.eulaText : 'EULA content not found.';
      },
      () => {
        // Keep whatever the text area showed before.
      },
    );
  }

  const consent = mode === 'consent';
  setDisplay('eula-reject-btn', consent);
  setDisplay('eula-accept-btn', consent);
  setDisplay('eula-close-btn', !consent);
  showModal(modal);
  text.scrollTop = 0;
}

export function showEULA(): void {
  openEULA('view');
}

/** Start-up step: ask for consent while the acceptance is not recorded and a text exists. */
export async function checkEULA(): Promise<void> {
  try {
    if ((await IsEULAAccepted()) === true) return;
    const answer = await GetEULA();
    state.eulaText = typeof answer === 'string' ? answer : '';
    if (state.eulaText !== '') openEULA('consent');
  } catch (err) {
    console.error('Failed to check EULA:', errorText(err));
  }
}

async function accept(): Promise<void> {
  try {
    await AcceptEULA();
    const modal = byId('eula-modal');
    if (modal) hideModal(modal);
  } catch (err) {
    console.error('Failed to accept EULA:', errorText(err));
  }
}

function reject(): void {
  window.close();
  const text = byId('eula-text');
  if (text) {
    const lang = state.currentLanguage;
    text.textContent = Object.prototype.hasOwnProperty.call(REJECT_MESSAGES, lang)
      ? REJECT_MESSAGES[lang]
      : REJECT_MESSAGE_ZH;
  }
}

function close(): void {
  const modal = byId('eula-modal');
  if (modal) hideModal(modal);
}

/** Start-up step: wire the dialog's three buttons. */
export function installEULAButtons(): void {
  byId('eula-accept-btn')?.addEventListener('click', () => void accept());
  byId('eula-reject-btn')?.addEventListener('click', reject);
  byId('eula-close-btn')?.addEventListener('click', close);
}

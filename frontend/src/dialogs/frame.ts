// The one builder of the page's dialogs: a header with the title and an optional close mark, a
// body, and a footer of buttons. Two looks share it:
// - 'frame': the overlay (modal-overlay) is the dimmed layer and holds the card (modal-content),
//   which is the dialog; the message, password, agreement and description dialogs;
// - 'output': the dialog (output-modal) holds the dimmed layer (output-modal-overlay) and the card
//   (output-modal-content) side by side, its parts named after it; the output dialog.
import { el, setLabel, type Label } from '../dom';

export interface ButtonOptions {
  id?: string;
  className: string;
  label?: Label;
  /** Children instead of a label. */
  content?: Node[];
  tooltip?: string;
  /** Built hidden; the dialog's owner shows it. */
  hidden?: boolean;
  onClick?: (button: HTMLButtonElement) => void;
}

export interface DialogOptions {
  look: 'frame' | 'output';
  id?: string;
  /** Extra classes of the outermost element and of the card. */
  rootClass?: string;
  cardClass?: string;
  role?: 'dialog' | 'alertdialog';
  title: Label;
  /** The title's id; the dialog is then labelled by it. */
  titleId?: string;
  /** The close mark's accessible name; without it the dialog has no close mark. */
  closeMark?: string;
  body: Node[];
  buttons: ButtonOptions[];
  /** Runs on a click on the close mark or on the dimmed layer itself (not on the card). */
  onDismiss?: () => void;
  /**
   * 'page': one of the page's own dialogs, built hidden at start-up before the footer, later ones
   * covering earlier ones; 'top': shown at once at the end of the body, above every other dialog.
   */
  place: 'page' | 'top';
}

export interface Dialog {
  root: HTMLDivElement;
  card: HTMLDivElement;
  title: HTMLHeadingElement;
  body: HTMLDivElement;
  footer: HTMLDivElement;
  buttons: HTMLButtonElement[];
}

function button(opts: ButtonOptions): HTMLButtonElement {
  const b = el('button', opts.className);
  b.type = 'button';
  if (opts.id) b.id = opts.id;
  if (opts.tooltip !== undefined) b.title = opts.tooltip;
  if (opts.label !== undefined) setLabel(b, opts.label);
  if (opts.content) b.append(...opts.content);
  if (opts.hidden) b.setAttribute('style', 'display: none');
  const onClick = opts.onClick;
  if (onClick) b.addEventListener('click', () => onClick(b));
  return b;
}

export function buildDialog(opts: DialogOptions): Dialog {
  const prefix = opts.look === 'frame' ? 'modal' : 'output-modal';
  const withExtra = (base: string, extra?: string) => (extra ? `${base} ${extra}` : base);
  const root = el('div', withExtra(opts.look === 'frame' ? 'modal-overlay' : 'output-modal', opts.rootClass));
  if (opts.id) root.id = opts.id;
  if (opts.place === 'page') root.setAttribute('style', 'display: none');
  const card = el('div', withExtra(`${prefix}-content`, opts.cardClass));
  const dialog = opts.look === 'frame' ? card : root;
  dialog.setAttribute('role', opts.role ?? 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  if (opts.titleId) dialog.setAttribute('aria-labelledby', opts.titleId);

  const header = el('div', `${prefix}-header`);
  const title = el('h3');
  if (opts.titleId) title.id = opts.titleId;
  setLabel(title, opts.title);
  header.appendChild(title);
  const dismiss = opts.onDismiss;
  if (opts.closeMark !== undefined) {
    const mark = el('button', `${prefix}-close`, '×');
    mark.type = 'button';
    mark.setAttribute('aria-label', opts.closeMark);
    if (dismiss) mark.addEventListener('click', dismiss);
    header.appendChild(mark);
  }
  const body = el('div', `${prefix}-body`);
  body.append(...opts.body);
  const footer = el('div', `${prefix}-footer`);
  const buttons = opts.buttons.map(button);
  footer.append(...buttons);
  card.append(header, body, footer);

  if (opts.look === 'frame') {
    root.appendChild(card);
    if (dismiss)
      root.addEventListener('click', (event) => {
        if (event.target === root) dismiss();
      });
  } else {
    const dimmed = el('div', 'output-modal-overlay');
    if (dismiss) dimmed.addEventListener('click', dismiss);
    root.append(dimmed, card);
  }

  if (opts.place === 'page') document.body.insertBefore(root, document.querySelector('body > .version-footer'));
  else document.body.appendChild(root);
  return { root, card, title, body, footer, buttons };
}

export function showModal(el: HTMLElement): void {
  el.style.display = 'flex';
}

export function hideModal(el: HTMLElement): void {
  el.style.display = 'none';
}

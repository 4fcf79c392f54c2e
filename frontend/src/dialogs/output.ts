// The output dialog: a read-only panel of preformatted text with an optional copy button.
import { errorText } from '../bridge';
import { t } from '../i18n';
import { writeClipboard } from '../clipboard';

const SVG_NS = 'http://www.w3.org/2000/svg';
const COPY_FEEDBACK_MS = 1500;
const copyTimers = new WeakMap<HTMLElement, number>();

function svgIcon(className: string, paths: string[]): SVGSVGElement {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', className);
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('width', '16');
  svg.setAttribute('height', '16');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '2');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  svg.setAttribute('aria-hidden', 'true');
  for (const d of paths) {
    const p = document.createElementNS(SVG_NS, 'path');
    p.setAttribute('d', d);
    svg.appendChild(p);
  }
  return svg;
}

function el<K extends keyof HTMLElementTagNameMap>(tag: K, className?: string, text?: string) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Builds the dialog at the end of the body; title and text are shown as plain text.
export function showOutputModal(title: string, text: string, copyable: boolean): HTMLElement {
  document.querySelectorAll('.output-modal').forEach((old) => old.remove());

  const modal = el('div', 'output-modal');
  modal.setAttribute('role', 'dialog');
  modal.setAttribute('aria-modal', 'true');
  const close = () => modal.remove();

  const overlay = el('div', 'output-modal-overlay');
  overlay.addEventListener('click', close);

  const card = el('div', 'output-modal-content');
  const header = el('div', 'output-modal-header');
  const heading = el('h3', undefined, title);
  const closeMark = el('button', 'output-modal-close', '×');
  closeMark.type = 'button';
  closeMark.setAttribute('aria-label', t('close', '关闭'));
  closeMark.addEventListener('click', close);
  header.append(heading, closeMark);

  const body = el('div', 'output-modal-body');
  const pre = el('pre', undefined, text);
  pre.id = 'modal-content-pre';
  body.appendChild(pre);

  const footer = el('div', 'output-modal-footer');
  if (copyable) {
    const copyBtn = el('button', 'btn btn-secondary output-copy-btn');
    copyBtn.type = 'button';
    copyBtn.title = t('copy', '复制');
    const check = svgIcon('check-icon', ['M20 6 9 17l-5-5']);
    check.style.display = 'none';
    copyBtn.append(
      svgIcon('copy-icon', [
        'M8 8h11a1 1 0 0 1 1 1v11a1 1 0 0 1-1 1H8a1 1 0 0 1-1-1V9a1 1 0 0 1 1-1z',
        'M4 16V5a1 1 0 0 1 1-1h11',
      ]),
      check,
      el('span', 'copy-label', t('copy', '复制')),
    );
    copyBtn.addEventListener('click', () => void copyModalContent(copyBtn));
    footer.appendChild(copyBtn);
  }
  const closeBtn = el('button', 'btn btn-primary', t('close', '关闭'));
  closeBtn.type = 'button';
  closeBtn.addEventListener('click', close);
  footer.appendChild(closeBtn);

  card.append(header, body, footer);
  modal.append(overlay, card);
  document.body.appendChild(modal);
  return modal;
}

function setCopyState(button: HTMLElement, copied: boolean): void {
  const copyIcon = button.querySelector<SVGElement>('.copy-icon');
  const checkIcon = button.querySelector<SVGElement>('.check-icon');
  const label = button.querySelector<HTMLElement>('.copy-label');
  if (copyIcon) copyIcon.style.display = copied ? 'none' : '';
  if (checkIcon) checkIcon.style.display = copied ? '' : 'none';
  if (label) label.textContent = copied ? t('copied', '已复制') : t('copy', '复制');
}

// Global handler of the copy button; copies the dialog's text exactly as shown.
export async function copyModalContent(button: HTMLElement): Promise<void> {
  const pre = document.getElementById('modal-content-pre');
  const text = pre?.textContent ?? '';
  try {
    await writeClipboard(text);
  } catch (err) {
    console.error('Failed to copy:', errorText(err));
    return;
  }
  setCopyState(button, true);
  const pending = copyTimers.get(button);
  if (pending !== undefined) clearTimeout(pending);
  copyTimers.set(
    button,
    window.setTimeout(() => {
      copyTimers.delete(button);
      setCopyState(button, false);
    }, COPY_FEEDBACK_MS),
  );
}

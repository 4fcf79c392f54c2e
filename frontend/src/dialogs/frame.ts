// Shared helpers for the dialogs built on the modal-overlay / modal-content frame.

export function showModal(el: HTMLElement): void {
  el.style.display = 'flex';
}

export function hideModal(el: HTMLElement): void {
  el.style.display = 'none';
}

interface FrameParts {
  overlay: HTMLDivElement;
  content: HTMLDivElement;
  header: HTMLDivElement;
  body: HTMLDivElement;
  footer: HTMLDivElement;
}

/** Builds an empty dialog frame (not yet in the document); texts are set by the caller as plain text. */
export function buildFrame(id: string, title: string, closeMark: boolean): FrameParts & { title: HTMLHeadingElement; close?: HTMLButtonElement } {
  const overlay = document.createElement('div');
  overlay.id = id;
  overlay.className = 'modal-overlay';
  const content = document.createElement('div');
  content.className = 'modal-content';
  content.setAttribute('role', 'dialog');
  content.setAttribute('aria-modal', 'true');
  const header = document.createElement('div');
  header.className = 'modal-header';
  const heading = document.createElement('h3');
  heading.textContent = title;
  header.appendChild(heading);
  let close: HTMLButtonElement | undefined;
  if (closeMark) {
    close = document.createElement('button');
    close.type = 'button';
    close.className = 'modal-close';
    close.textContent = '×';
    close.setAttribute('aria-label', 'Close');
    header.appendChild(close);
  }
  const body = document.createElement('div');
  body.className = 'modal-body';
  const footer = document.createElement('div');
  footer.className = 'modal-footer';
  content.append(header, body, footer);
  overlay.appendChild(content);
  return { overlay, content, header, body, footer, title: heading, close };
}

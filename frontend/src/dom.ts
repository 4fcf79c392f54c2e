// Small element makers shared by the parts of the page that build markup by script.
// Texts always go in as plain text.
import type { KeyedText } from './i18n';

/** Plain text, or a text of the tables: marked with its key so the text application rewrites it. */
export type Label = string | KeyedText;

export function setLabel(node: HTMLElement, label: Label): void {
  if (typeof label === 'string') {
    node.textContent = label;
  } else {
    node.dataset.i18n = label.key;
    node.textContent = label.text;
  }
}

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  className?: string,
  text?: string,
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

/** One shape of an icon: its SVG tag and attributes. */
export type Shape = readonly [tag: string, attributes: Readonly<Record<string, string>>];

/** A line icon on the 24-unit grid, drawn in the text colour, hidden from assistive technology. */
export function lineIcon(
  size: number,
  shapes: readonly Shape[],
  overrides: Readonly<Record<string, string>> = {},
): SVGSVGElement {
  const svg = document.createElementNS(SVG_NS, 'svg');
  const attributes: Record<string, string> = {
    viewBox: '0 0 24 24',
    width: String(size),
    height: String(size),
    fill: 'none',
    stroke: 'currentColor',
    'stroke-width': '2',
    'stroke-linecap': 'round',
    'stroke-linejoin': 'round',
    'aria-hidden': 'true',
    ...overrides,
  };
  for (const [name, value] of Object.entries(attributes)) svg.setAttribute(name, value);
  for (const [tag, shapeAttributes] of shapes) {
    const shape = document.createElementNS(SVG_NS, tag);
    for (const [name, value] of Object.entries(shapeAttributes)) shape.setAttribute(name, value);
    svg.appendChild(shape);
  }
  return svg;
}

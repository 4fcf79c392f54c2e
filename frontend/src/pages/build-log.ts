// The build log: lines are kept as plain strings, and only those near the view are in the page.
//
// A build can print hundreds of thousands of lines, each its own event, faster than any page can
// draw them. Taking a line in costs no page work: it joins a list, and once per animation frame
// the page shows the lines around the view as one text, between two empty boxes whose heights
// stand for the lines above and below (every line is one row of the fixed line height; a line
// long enough to wrap only makes the shown text taller). So a frame's work does not grow with the
// log, the scroll to the end lays out a few dozen lines, and text the user selected while reading
// back stays put as long as the lines on screen are not replaced.
//
// Only the last MAX_LINES lines are kept: older ones are dropped and one marker line at the top
// says how many went, so a long build cannot fill the page's memory.

import wording from '../../../common/log_wording.json';

export const MAX_LINES = 100_000;
// Lines drawn beyond each edge of the view, so a scroll shows text before the next frame comes.
const OVERSCAN = 40;
// Fallback for the line height (13px text, line-height 1.6) before the style sheet is read.
const DEFAULT_LINE_HEIGHT = 20.8;

/** The back end's own words for the lines its log no longer holds. */
export function trimmedNotice(count: number): string {
  return wording.logTrimmed
    .replace('{count}', String(count))
    .replace('{which}', wording.inMemory.which)
    .replace('{where}', wording.inMemory.where);
}

export class BuildLog {
  // Kept lines are lines[head..]: dropping the oldest moves `head`, the list is cut now and then.
  private lines: string[] = [];
  private head = 0;
  private dropped = 0;
  private frame = 0;
  private settles: (() => void)[] = [];
  // Follows the end until the user scrolls away from it, and again once they scroll back.
  private follow = true;
  private lineHeight = 0;
  private padTop = 0;
  private viewHeight = 0;
  // What is on the page: rows [shownFrom, shownTo) of the log (the marker row first, if any).
  private shownFrom = 0;
  private shownTo = 0;
  private shownDropped = 0;
  private readonly before: HTMLElement;
  private readonly shown: HTMLElement;
  private readonly after: HTMLElement;

  constructor(private readonly el: HTMLElement) {
    this.before = document.createElement('div');
    this.shown = document.createElement('div');
    this.after = document.createElement('div');
    el.replaceChildren(this.before, this.shown, this.after);
    el.addEventListener('scroll', () => this.onScroll(), { passive: true });
    if (typeof ResizeObserver !== 'undefined') {
      new ResizeObserver(() => {
        this.viewHeight = this.el.clientHeight;
        this.render();
      }).observe(el);
    }
  }

  append(line: string): void {
    this.lines.push(line);
    if (this.lines.length - this.head > MAX_LINES) {
      this.head += 1;
      this.dropped += 1;
      if (this.head > 65536 && this.head * 2 > this.lines.length) {
        this.lines = this.lines.slice(this.head);
        this.head = 0;
      }
    }
    if (this.frame === 0) this.frame = requestAnimationFrame(() => this.onFrame());
  }

  /** Shows the end of the log now. */
  flush(): void {
    if (this.frame !== 0) {
      cancelAnimationFrame(this.frame);
      this.frame = 0;
    }
    this.render();
    this.settled();
  }

  /** Resolves once the lines taken in so far are on the page (at the next frame). */
  settle(): Promise<void> {
    if (this.frame === 0) return Promise.resolve();
    return new Promise((resolve) => this.settles.push(resolve));
  }

  private settled(): void {
    const waiting = this.settles;
    this.settles = [];
    for (const resolve of waiting) resolve();
  }

  private onFrame(): void {
    this.frame = 0;
    this.render();
    this.settled();
  }

  private rows(): number {
    return this.lines.length - this.head + (this.dropped > 0 ? 1 : 0);
  }

  private row(i: number): string {
    if (this.dropped > 0) return i === 0 ? trimmedNotice(this.dropped) : this.lines[this.head + i - 1];
    return this.lines[this.head + i];
  }

  private measure(): void {
    if (this.lineHeight > 0) return;
    const style = getComputedStyle(this.el);
    this.lineHeight = parseFloat(style.lineHeight) || DEFAULT_LINE_HEIGHT;
    this.padTop = parseFloat(style.paddingTop) || 0;
    this.viewHeight = this.el.clientHeight;
  }

  // One layout per frame at most: the text around the view, the two stand-ins, then the scroll.
  private render(): void {
    this.measure();
    const total = this.rows();
    const visible = Math.ceil(this.viewHeight / this.lineHeight) + 1;
    let from: number;
    if (this.follow) {
      from = total - visible - OVERSCAN;
    } else {
      // Rows that went from the top move what the user reads up; the view moves with them.
      const gone = this.dropped - this.shownDropped;
      if (gone > 0) this.el.scrollTop -= gone * this.lineHeight;
      const top = Math.floor((this.el.scrollTop - this.padTop) / this.lineHeight);
      from = top - OVERSCAN;
    }
    from = Math.max(0, Math.min(from, total - 1));
    const to = Math.min(total, from + visible + 2 * OVERSCAN);
    const sameText = from === this.shownFrom && to === this.shownTo && this.dropped === this.shownDropped;
    if (!sameText) {
      const text: string[] = [];
      for (let i = from; i < to; i++) text.push(this.row(i));
      this.shown.textContent = text.length > 0 ? `${text.join('\n')}\n` : '';
      this.before.style.height = `${from * this.lineHeight}px`;
      this.shownFrom = from;
      this.shownTo = to;
      this.shownDropped = this.dropped;
    }
    this.after.style.height = `${(total - to) * this.lineHeight}px`;
    if (this.follow && total > 0) this.el.scrollTop = this.el.scrollHeight;
  }

  private onScroll(): void {
    const el = this.el;
    this.follow = el.scrollTop + el.clientHeight >= el.scrollHeight - this.lineHeight / 2;
    // Scrolled near the edge of the text drawn: draw the rows around the new view before painting.
    if (this.frame === 0 && this.lineHeight > 0) {
      const top = Math.floor((el.scrollTop - this.padTop) / this.lineHeight);
      const bottom = top + Math.ceil(this.viewHeight / this.lineHeight) + 1;
      const edge = OVERSCAN / 4;
      if (
        (top < this.shownFrom + edge && this.shownFrom > 0) ||
        (bottom > this.shownTo - edge && this.shownTo < this.rows())
      )
        this.render();
    }
  }

  clear(): void {
    if (this.frame !== 0) {
      cancelAnimationFrame(this.frame);
      this.frame = 0;
    }
    this.lines = [];
    this.head = 0;
    this.dropped = 0;
    this.follow = true;
    this.shownFrom = 0;
    this.shownTo = 0;
    this.shownDropped = 0;
    this.shown.textContent = '';
    this.before.style.height = '0px';
    this.after.style.height = '0px';
    this.settled();
  }

  /** The whole log kept, with the marker line if older lines were dropped. */
  text(): string {
    const total = this.rows();
    const out: string[] = [];
    for (let i = 0; i < total; i++) out.push(this.row(i));
    return out.length > 0 ? `${out.join('\n')}\n` : '';
  }
}

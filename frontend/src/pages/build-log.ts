// The build log: the back end keeps it, the page reads only the lines it shows.
//
// A build can print hundreds of thousands of lines faster than any page can take them in, let
// alone draw them. So the lines stay in the back end, numbered from the build's first; the back
// end says "build:log" when there are more, and the page reads the few dozen lines around its
// view, one read at a time, and reads again once it has drawn. The view is the lines around it
// as one text, between two empty boxes whose heights stand for the lines above and below (every
// line is one row of the fixed line height; a line long enough to wrap only makes the shown
// text taller). So a frame's work does not grow with the log, and text the user selected while
// reading back stays put as long as the lines on screen are not replaced.
//
// Clearing only moves the page's mark: the lines of that build before it are no longer shown.
// The whole log (for the copy button) is read on request, from the mark on.

import wording from '../../../common/log_wording.json';

/** Lines by number, as GetBuildLog answers them. */
export interface LogSlice {
  /** Which build the log belongs to: each start counts one up. */
  build: number;
  /** The first line the back end still keeps: lines before it were trimmed. */
  first: number;
  /** Lines logged so far. */
  total: number;
  /** The number of lines[0]. */
  from: number;
  lines: string[];
}

export interface LogSource {
  /** Lines [from, from + count); a negative `from` asks for the last `count`. */
  lines(from: number, count: number): Promise<LogSlice>;
  /** The text from line `from` of build `build` on (all of the log when that build is over). */
  text(build: number, from: number): Promise<string>;
}

// Lines drawn beyond each edge of the view, so a scroll shows text before the next read comes.
const OVERSCAN = 40;
// While following the end, lines drawn above the view: nothing lies below it, and every line
// drawn is laid out and painted again on each frame of a flood (in software, about a quarter of
// a millisecond a line). The lines read stay cached, so a scroll up draws the rest at once.
const FOLLOW_OVERSCAN = 8;
// New lines drawn again within this time of the last ones: the log streams (see onStreaming).
const STREAM_GAP_MS = 250;
// While more than a view of new lines comes between two drawings, nobody reads them as they
// pass: the end is drawn at most this often (a terminal's jump scroll), and the time a frame
// of the log costs to paint in software goes to the build instead.
const FLOOD_DRAW_MS = 50;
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
  // The back end's log as last read.
  private build = -1;
  private first = 0;
  private total = 0;
  // Where the user last cleared: lines of that build before `line` are not shown.
  private mark = { build: -1, line: 0 };
  // The lines last read: numbers [cacheFrom, cacheFrom + cache.length).
  private cache: string[] = [];
  private cacheFrom = 0;
  // One read at a time; `again` asks for one more once the current one is drawn.
  private reading = false;
  private again = false;
  private frame = 0;
  // A read held back while the log floods (see FLOOD_DRAW_MS).
  private held: ReturnType<typeof setTimeout> | undefined;
  private settles: (() => void)[] = [];
  // Follows the end until the user scrolls away from it, and again once they scroll back.
  private follow = true;
  private lineHeight = 0;
  private padTop = 0;
  private viewHeight = 0;
  // What is on the page: rows [shownFrom, shownTo) (the marker row first, if any).
  private shownFrom = 0;
  private shownTo = 0;
  private shownKey = '';
  // The line number row 0 stood for at the last drawing, and of which build: lines trimmed
  // from the top since move the rows up, and a reader's view moves with them.
  private shownBase = 0;
  private shownBuild = -1;
  private readonly before: HTMLElement;
  private readonly shown: HTMLElement;
  private readonly after: HTMLElement;
  // When new lines were last drawn, up to which line of which build, and whether they come
  // frame after frame.
  private lastDrawn = -Infinity;
  private drawnTo = { build: -1, total: 0 };
  private streaming = false;
  private flooding = false;
  private quiet: ReturnType<typeof setTimeout> | undefined;

  /**
   * `onStreaming` hears when new lines start and stop coming frame after frame, or more than a
   * view of them at once. The page is drawn in software, and a change elsewhere on it in the same
   * frame (the status spinner) has the whole stretch between the two painted again: about twice
   * the frame's cost.
   */
  constructor(
    private readonly el: HTMLElement,
    private readonly source: LogSource,
    private readonly onStreaming: (streaming: boolean) => void = () => {},
  ) {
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

  /** The back end logged more lines. */
  notice(): void {
    this.read();
  }

  /**
   * Resolves once the lines the back end told of so far are on the page. A line logged after the
   * last read sends a notice before anything the back end sends later (events and answers keep
   * their order), so with no read under way, none asked for and nothing left to draw, the page
   * shows every line logged before the event being handled.
   */
  settle(): Promise<void> {
    if (this.idle()) return Promise.resolve();
    const settled = new Promise<void>((resolve) => this.settles.push(resolve));
    // Someone waits for the end: a read held back goes now.
    if (this.held !== undefined) this.readHeld();
    return settled;
  }

  private idle(): boolean {
    return !this.reading && !this.again && this.held === undefined && this.frame === 0;
  }

  clear(): void {
    this.mark = { build: this.build, line: this.total };
    this.follow = true;
    this.render();
  }

  /** The whole log since the last clear, with the marker line if older lines were trimmed. */
  text(): Promise<string> {
    return this.source.text(this.mark.build, this.mark.line);
  }

  private read(): void {
    if (this.held !== undefined) {
      // The reader scrolled away from the end: the lines they look at are read now.
      if (!this.follow) this.readHeld();
      return;
    }
    // One read at a time, and the next once the last one is drawn.
    if (this.reading || this.frame !== 0) {
      this.again = true;
      return;
    }
    const wait = this.lastDrawn + FLOOD_DRAW_MS - performance.now();
    if (this.flooding && this.follow && wait > 0 && this.settles.length === 0) {
      this.held = setTimeout(() => this.readHeld(), wait);
      return;
    }
    this.measure();
    this.reading = true;
    const count = this.visibleRows() + 2 * OVERSCAN;
    let from = -1;
    if (!this.follow) {
      const top = Math.floor((this.el.scrollTop - this.padTop) / this.lineHeight);
      from = Math.max(0, this.lineOf(top - OVERSCAN));
    }
    this.source.lines(from, count).then(
      (slice) => {
        this.take(slice);
        this.readDone();
      },
      (err) => {
        console.error('Failed to read the build log:', err);
        this.readDone();
      },
    );
  }

  private readHeld(): void {
    clearTimeout(this.held);
    this.held = undefined;
    this.read();
  }

  private take(slice: LogSlice): void {
    this.build = slice.build;
    this.first = slice.first;
    this.total = slice.total;
    this.cache = Array.isArray(slice.lines) ? slice.lines : [];
    this.cacheFrom = slice.from;
  }

  private readDone(): void {
    this.reading = false;
    // Someone waits for the end of the log (the outcome dialog): the lines told of meanwhile are
    // read now, not a frame later; the frame then draws the newest.
    if (this.again && this.settles.length > 0) {
      this.again = false;
      this.read();
    }
    // The last read: drawn now, so the dialog waiting for it comes in the same frame.
    if (!this.reading && !this.again && this.settles.length > 0) {
      if (this.frame !== 0) cancelAnimationFrame(this.frame);
      this.onFrame();
      return;
    }
    if (this.frame === 0) this.frame = requestAnimationFrame(() => this.onFrame());
  }

  private onFrame(): void {
    this.frame = 0;
    this.render();
    if (this.again) {
      this.again = false;
      this.read();
    }
    if (this.idle()) {
      const waiting = this.settles;
      this.settles = [];
      for (const resolve of waiting) resolve();
    }
  }

  // The first line of the log shown: the mark, where it is in this build.
  private start(): number {
    return this.mark.build === this.build ? this.mark.line : 0;
  }

  private dropped(): number {
    return Math.max(0, this.first - this.start());
  }

  private rows(): number {
    const start = Math.max(this.start(), this.first);
    return Math.max(0, this.total - start) + (this.dropped() > 0 ? 1 : 0);
  }

  // The line number a row shows (the marker row shows none).
  private lineOf(row: number): number {
    return Math.max(this.start(), this.first) + row - (this.dropped() > 0 ? 1 : 0);
  }

  private row(i: number): string | undefined {
    if (i === 0 && this.dropped() > 0) return trimmedNotice(this.dropped());
    return this.cache[this.lineOf(i) - this.cacheFrom];
  }

  private visibleRows(): number {
    return Math.ceil(this.viewHeight / (this.lineHeight || DEFAULT_LINE_HEIGHT)) + 1;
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
    const visible = this.visibleRows();
    let from: number;
    if (this.follow) {
      from = total - visible - FOLLOW_OVERSCAN;
    } else {
      const gone = this.build === this.shownBuild ? this.lineOf(0) - this.shownBase : 0;
      if (gone > 0) this.el.scrollTop -= gone * this.lineHeight;
      const top = Math.floor((this.el.scrollTop - this.padTop) / this.lineHeight);
      from = top - OVERSCAN;
    }
    this.shownBase = this.lineOf(0);
    this.shownBuild = this.build;
    from = Math.max(0, Math.min(from, total - 1));
    const to = Math.min(total, from + visible + 2 * OVERSCAN);
    const text: string[] = [];
    for (let i = from; i < to; i++) {
      const line = this.row(i);
      if (line === undefined) {
        // Not read yet: the view keeps what it shows until the read comes.
        if (this.reading) this.again = true;
        else this.read();
        return;
      }
      text.push(line);
    }
    // The same rows of the same build show the same text: the user's selection stays.
    const key = `${this.build}:${this.start()}:${this.dropped()}:${from}:${to}`;
    if (key !== this.shownKey) {
      this.shown.textContent = text.length > 0 ? `${text.join('\n')}\n` : '';
      this.before.style.height = `${from * this.lineHeight}px`;
      this.shownFrom = from;
      this.shownTo = to;
      this.shownKey = key;
      if (this.follow) this.drewLines();
    }
    this.after.style.height = `${(total - to) * this.lineHeight}px`;
    if (this.follow && total > 0) this.el.scrollTop = this.el.scrollHeight;
  }

  // Only lines the log did not hold at the last drawing count: not a clear, not a resize.
  private drewLines(): void {
    const added = this.total - (this.build === this.drawnTo.build ? this.drawnTo.total : 0);
    this.drawnTo = { build: this.build, total: this.total };
    this.flooding = added > this.visibleRows();
    if (added <= 0) return;
    const now = performance.now();
    const close = now - this.lastDrawn < STREAM_GAP_MS;
    this.lastDrawn = now;
    // A flood streams from its first drawing; a line now and then does not.
    if (!close && !this.flooding && !this.streaming) return;
    if (!this.streaming) {
      this.streaming = true;
      this.onStreaming(true);
    }
    clearTimeout(this.quiet);
    this.quiet = setTimeout(() => {
      this.streaming = false;
      this.onStreaming(false);
    }, STREAM_GAP_MS);
  }

  private onScroll(): void {
    const el = this.el;
    this.follow = el.scrollTop + el.clientHeight >= el.scrollHeight - this.lineHeight / 2;
    // Scrolled near the edge of the text drawn: draw the rows around the new view.
    if (this.frame === 0 && this.lineHeight > 0) {
      const top = Math.floor((el.scrollTop - this.padTop) / this.lineHeight);
      const bottom = top + this.visibleRows();
      const edge = OVERSCAN / 4;
      if (
        (top < this.shownFrom + edge && this.shownFrom > 0) ||
        (bottom > this.shownTo - edge && this.shownTo < this.rows())
      )
        this.render();
    }
  }
}

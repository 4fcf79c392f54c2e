// The build log: lines go in as plain text, a bounded amount per animation frame.
//
// A build can print hundreds of thousands of lines, each its own event, faster than any page can
// draw them. So lines wait in a queue, and each frame writes only as many as fit in a few
// milliseconds; the rest wait for the next frame, and the page keeps drawing and answering
// meanwhile. The text is split into blocks of a bounded size: only the block being written is
// always laid out, and finished blocks away from the view are skipped (content-visibility in the
// style sheet), with a height estimated from their line count, never measured line by line.
//
// Only the last MAX_LINES lines are kept: older blocks are dropped whole and one marker line at
// the top says how many went, so a long build cannot fill the page's memory.

export const LINES_PER_BLOCK = 200;
export const MAX_LINES = 100_000;
// Append work per frame: the rest of the frame is left for layout, paint and input.
const FRAME_BUDGET_MS = 4;
// Once the build has ended, the lines still waiting are all that stands before the outcome, so a
// frame takes more of them; still bounded, so the page keeps drawing while they go in.
const SETTLE_BUDGET_MS = 12;
// Fallback for the line height (13px text, line-height 1.6) before the style sheet is read.
const DEFAULT_LINE_HEIGHT = 20.8;

interface Block {
  el: HTMLElement;
  lines: number;
}

export function trimmedNotice(count: number): string {
  return `[WARN] Log trimmed: ${count} earlier lines not kept in memory`;
}

export class BuildLog {
  // Lines not yet written; `head` is the first one still waiting (no shift per take).
  private pending: string[] = [];
  private head = 0;
  private frame = 0;
  private blocks: Block[] = [];
  private kept = 0;
  private dropped = 0;
  private marker: HTMLElement | null = null;
  private lineHeight = 0;
  // Lines taken in and lines gone out of the queue (written or dropped unwritten), counted from
  // the start, so a settle waits for the lines waiting when it was asked and not for later ones.
  private accepted = 0;
  private taken = 0;
  private settles: { upTo: number; resolve: () => void }[] = [];

  constructor(private readonly el: HTMLElement) {}

  append(line: string): void {
    this.pending.push(line);
    this.accepted += 1;
    if (this.frame === 0) this.frame = requestAnimationFrame(() => this.onFrame());
  }

  /** Writes every waiting line now and scrolls to the end. */
  flush(): void {
    if (this.frame !== 0) {
      cancelAnimationFrame(this.frame);
      this.frame = 0;
    }
    this.write(Number.POSITIVE_INFINITY);
    this.settled();
  }

  /**
   * Resolves once every line waiting now is written, a frame's budget at a time: a long
   * backlog goes in over several frames instead of freezing the page in one.
   */
  settle(): Promise<void> {
    if (this.waiting() === 0) return Promise.resolve();
    return new Promise((resolve) => this.settles.push({ upTo: this.accepted, resolve }));
  }

  private settled(): void {
    if (this.settles.length === 0) return;
    const still = [];
    for (const s of this.settles) {
      if (this.taken >= s.upTo) s.resolve();
      else still.push(s);
    }
    this.settles = still;
  }

  private onFrame(): void {
    this.frame = 0;
    this.write(performance.now() + (this.settles.length > 0 ? SETTLE_BUDGET_MS : FRAME_BUDGET_MS));
    if (this.waiting() > 0) this.frame = requestAnimationFrame(() => this.onFrame());
    this.settled();
  }

  private waiting(): number {
    return this.pending.length - this.head;
  }

  private write(deadline: number): void {
    if (this.waiting() === 0) return;
    this.skipBeyondCap();
    let wrote = false;
    while (this.waiting() > 0) {
      let last = this.blocks[this.blocks.length - 1];
      if (!last || last.lines >= LINES_PER_BLOCK) last = this.openBlock();
      const take = Math.min(LINES_PER_BLOCK - last.lines, this.waiting());
      const text = this.pending.slice(this.head, this.head + take).join('\n');
      this.head += take;
      this.taken += take;
      last.el.appendChild(document.createTextNode(`${text}\n`));
      last.lines += take;
      this.kept += take;
      this.trim();
      wrote = true;
      if (performance.now() >= deadline) break;
    }
    if (this.head === this.pending.length) {
      this.pending = [];
      this.head = 0;
    } else if (this.head > 65536 && this.head * 2 > this.pending.length) {
      this.pending = this.pending.slice(this.head);
      this.head = 0;
    }
    // One scroll per write, never one per line.
    if (wrote) this.el.scrollTop = this.el.scrollHeight;
  }

  // Waiting lines that would be dropped as soon as they were written are dropped unwritten,
  // together with every block they would push out.
  private skipBeyondCap(): void {
    const excess = this.waiting() - MAX_LINES;
    if (excess <= 0) return;
    this.head += excess;
    this.taken += excess;
    this.dropped += excess;
    while (this.blocks.length > 0) this.dropOldest();
    this.showMarker();
  }

  private trim(): void {
    if (this.kept <= MAX_LINES) return;
    while (this.kept > MAX_LINES && this.blocks.length > 1) this.dropOldest();
    this.showMarker();
  }

  private dropOldest(): void {
    const block = this.blocks.shift()!;
    block.el.remove();
    this.kept -= block.lines;
    this.dropped += block.lines;
  }

  private showMarker(): void {
    if (!this.marker) {
      this.marker = document.createElement('div');
      this.marker.className = 'log-trimmed';
      this.el.prepend(this.marker);
    }
    this.marker.textContent = `${trimmedNotice(this.dropped)}\n`;
  }

  // Seals the block written so far: from now on it may be skipped while away from the view,
  // with a height estimated from its line count (its last drawn size once it has been drawn).
  private openBlock(): Block {
    const previous = this.blocks[this.blocks.length - 1];
    if (previous) {
      if (this.lineHeight === 0) this.lineHeight = parseFloat(getComputedStyle(this.el).lineHeight) || DEFAULT_LINE_HEIGHT;
      previous.el.style.setProperty('contain-intrinsic-height', `auto ${Math.round(previous.lines * this.lineHeight)}px`);
      previous.el.classList.add('sealed');
    }
    const el = document.createElement('div');
    el.className = 'log-block';
    this.el.appendChild(el);
    const block = { el, lines: 0 };
    this.blocks.push(block);
    return block;
  }

  clear(): void {
    if (this.frame !== 0) {
      cancelAnimationFrame(this.frame);
      this.frame = 0;
    }
    this.pending = [];
    this.head = 0;
    this.taken = this.accepted;
    this.settled();
    this.el.replaceChildren();
    this.blocks = [];
    this.kept = 0;
    this.dropped = 0;
    this.marker = null;
  }

  /** The whole log kept, the lines still waiting for a frame included. */
  text(): string {
    this.flush();
    return this.el.textContent ?? '';
  }
}

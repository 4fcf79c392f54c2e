// The build log: lines go in as plain text, batched per animation frame.
//
// A build can print hundreds of thousands of lines, each its own event. Rebuilding the whole
// text, or laying out one huge text block again, would make every line cost more than the last.
// So lines wait in a list until the next frame, go in together as one text node, and the text
// is split into blocks of a bounded size: only the block being written is always laid out, and
// finished blocks far from the view are skipped (content-visibility in the style sheet), so a
// burst of many lines costs the layout of what shows, not of all it holds.

const LINES_PER_BLOCK = 200;

export class BuildLog {
  private pending: string[] = [];
  private frame = 0;
  private lastBlock: HTMLElement | null = null;
  private lastBlockLines = 0;
  private lineHeight = 0;

  constructor(private readonly el: HTMLElement) {}

  append(line: string): void {
    this.pending.push(line);
    if (this.frame === 0) this.frame = requestAnimationFrame(() => this.flush());
  }

  /** Writes the waiting lines now and scrolls to the end. */
  flush(): void {
    if (this.frame !== 0) {
      cancelAnimationFrame(this.frame);
      this.frame = 0;
    }
    if (this.pending.length === 0) return;
    const lines = this.pending;
    this.pending = [];
    for (let i = 0; i < lines.length; ) {
      if (!this.lastBlock || this.lastBlock.parentNode !== this.el || this.lastBlockLines >= LINES_PER_BLOCK) this.openBlock();
      const take = Math.min(LINES_PER_BLOCK - this.lastBlockLines, lines.length - i);
      const text = take === lines.length ? lines.join('\n') : lines.slice(i, i + take).join('\n');
      this.lastBlock!.appendChild(document.createTextNode(`${text}\n`));
      this.lastBlockLines += take;
      i += take;
    }
    this.el.scrollTop = this.el.scrollHeight;
  }

  // Seals the block written so far: from now on it may be skipped while far from the view, with
  // its last drawn size, or an estimate from its line count when it was never drawn.
  private openBlock(): void {
    const previous = this.lastBlock;
    if (previous && previous.parentNode === this.el) {
      if (this.lineHeight === 0) this.lineHeight = parseFloat(getComputedStyle(this.el).lineHeight) || 20.8;
      previous.style.setProperty('contain-intrinsic-height', `auto ${Math.round(this.lastBlockLines * this.lineHeight)}px`);
      previous.classList.add('sealed');
    }
    const block = document.createElement('div');
    block.className = 'log-block';
    this.el.appendChild(block);
    this.lastBlock = block;
    this.lastBlockLines = 0;
  }

  clear(): void {
    if (this.frame !== 0) {
      cancelAnimationFrame(this.frame);
      this.frame = 0;
    }
    this.pending = [];
    this.el.replaceChildren();
    this.lastBlock = null;
    this.lastBlockLines = 0;
  }

  /** The whole log, the lines still waiting for a frame included. */
  text(): string {
    this.flush();
    return this.el.textContent ?? '';
  }
}

// The build log: lines go in as plain text, batched per animation frame.
//
// A build can print hundreds of thousands of lines, each its own event. Rebuilding the whole
// text, or laying out one huge text block again, would make every line cost more than the last.
// So lines wait in a list until the next frame, go in together as one text node, and the text
// is split into blocks of a bounded size: the engine lays out only the block that changed,
// and blocks far from the view are skipped (content-visibility in the style sheet).

const LINES_PER_BLOCK = 500;

export class BuildLog {
  private pending: string[] = [];
  private frame = 0;
  private lastBlock: HTMLElement | null = null;
  private lastBlockLines = 0;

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
    const text = document.createTextNode(`${lines.join('\n')}\n`);
    if (this.lastBlock && this.lastBlock.parentNode === this.el && this.lastBlockLines < LINES_PER_BLOCK) {
      this.lastBlock.appendChild(text);
      this.lastBlockLines += lines.length;
    } else {
      // The block before has been drawn, so its size is known: it may now be skipped when far off.
      this.lastBlock?.classList.add('sealed');
      const block = document.createElement('div');
      block.className = 'log-block';
      block.appendChild(text);
      this.el.appendChild(block);
      this.lastBlock = block;
      this.lastBlockLines = lines.length;
    }
    this.el.scrollTop = this.el.scrollHeight;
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

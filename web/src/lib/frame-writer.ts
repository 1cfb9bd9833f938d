// Hands a terminal's output to its renderer: at once while the renderer is idle (a keystroke's
// echo waits for nothing), and while it is still busy with earlier output, gathered into writes
// of up to `chunk` characters, the next one going the moment the renderer has taken the last
// one in. The renderer is never left idle while output waits and draws on its own frames what
// it has taken in. Writes are large because xterm.js parses in time slices and waits for a
// timer between them, and a write is never split across slices: fewer, larger writes leave it
// waiting less. Flow control keeps what waits to about this much anyway.

export class FrameWriter {
  private parts: string[] = [];
  private size = 0;
  private inFlight = 0;

  /** write hands data (n characters) to the renderer and calls done once it has taken it in. */
  constructor(
    private readonly write: (data: string, n: number, done: () => void) => void,
    private readonly chunk = 1024 * 1024,
  ) {}

  push(data: string): void {
    if (!data) return;
    if (this.inFlight === 0 && this.parts.length === 0) return this.send(data);
    this.parts.push(data);
    this.size += data.length;
  }

  /** Writes everything that is waiting now, so that what the caller writes next comes after it. */
  flush(): void {
    while (this.parts.length) this.sendNext();
  }

  get waiting(): number {
    return this.size;
  }

  /** One write of the waiting parts from the front: whole parts, up to the chunk size (at least one). */
  private sendNext(): void {
    let k = 1;
    let n = this.parts[0].length;
    while (k < this.parts.length && n + this.parts[k].length <= this.chunk) n += this.parts[k++].length;
    const data = k === 1 ? this.parts[0] : this.parts.slice(0, k).join("");
    this.parts.splice(0, k);
    this.size -= n;
    this.send(data);
  }

  private send(data: string): void {
    this.inFlight++;
    this.write(data, data.length, () => {
      this.inFlight--;
      if (this.inFlight === 0 && this.parts.length) this.sendNext();
    });
  }
}

// Hands a terminal's output to its renderer: at once while the renderer is idle (a keystroke's
// echo waits for nothing), and while it is still busy with earlier output, gathered into one
// write that goes the moment the renderer has taken the earlier one in. The renderer is never
// left idle while output waits, and draws on its own frames whatever it has taken in.

export class FrameWriter {
  private parts: string[] = [];
  private size = 0;
  private inFlight = 0;

  /** write hands data (n characters) to the renderer and calls done once it has taken it in. */
  constructor(private readonly write: (data: string, n: number, done: () => void) => void) {}

  push(data: string): void {
    if (!data) return;
    if (this.inFlight === 0 && this.parts.length === 0) return this.send(data, data.length);
    this.parts.push(data);
    this.size += data.length;
  }

  /** Writes what is waiting now, so that what the caller writes next comes after it. */
  flush(): void {
    if (!this.parts.length) return;
    const data = this.parts.length === 1 ? this.parts[0] : this.parts.join("");
    const n = this.size;
    this.parts = [];
    this.size = 0;
    this.send(data, n);
  }

  get waiting(): number {
    return this.size;
  }

  private send(data: string, n: number): void {
    this.inFlight++;
    this.write(data, n, () => {
      this.inFlight--;
      if (this.inFlight === 0) this.flush();
    });
  }
}

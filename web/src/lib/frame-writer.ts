// Hands a terminal's output to its renderer: at once while the renderer is idle (a keystroke's
// echo waits for nothing), and while it is still busy with earlier output, gathered into one
// write per animation frame. A timer stands in for frames that do not come (a hidden window).

export type Schedule = (run: () => void) => void;

export const nextFrame: Schedule = (run) => {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    run();
  };
  requestAnimationFrame(once);
  setTimeout(once, 50);
};

export class FrameWriter {
  private parts: string[] = [];
  private size = 0;
  private inFlight = 0;
  private scheduled = false;

  /** write hands data (n characters) to the renderer and calls done once it has taken it in. */
  constructor(
    private readonly write: (data: string, n: number, done: () => void) => void,
    private readonly schedule: Schedule = nextFrame,
  ) {}

  push(data: string): void {
    if (!data) return;
    if (this.inFlight === 0 && this.parts.length === 0) return this.send(data, data.length);
    this.parts.push(data);
    this.size += data.length;
    if (this.scheduled) return;
    this.scheduled = true;
    this.schedule(() => {
      this.scheduled = false;
      this.flush();
    });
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
    });
  }
}

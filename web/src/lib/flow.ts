// Flow control for one terminal: counts bytes handed to the renderer and not yet drawn, and
// asks for a pause above the high-water mark and a resume below the low-water mark.

export class FlowControl {
  private pending = 0;
  private paused = false;

  constructor(
    private readonly setPaused: (paused: boolean) => void,
    readonly high = 1024 * 1024,
    // Resuming with 768K characters still to draw leaves the renderer about 35 ms of output
    // while the resume travels to the reader and fresh output comes back; with 512K it ran
    // dry a dozen times in 32 MiB, and each restart waits for its next timer.
    readonly low = 768 * 1024,
  ) {}

  get backlog(): number {
    return this.pending;
  }
  get isPaused(): boolean {
    return this.paused;
  }

  /** Call when n units go to the renderer. */
  queued(n: number): void {
    this.pending += n;
    if (!this.paused && this.pending > this.high) {
      this.paused = true;
      this.setPaused(true);
    }
  }

  /** Call when the renderer has drawn n units. */
  drained(n: number): void {
    this.pending = Math.max(0, this.pending - n);
    if (this.paused && this.pending < this.low) {
      this.paused = false;
      this.setPaused(false);
    }
  }

  /** The terminal is going away: never leave the backend paused. */
  dispose(): void {
    this.pending = 0;
    if (this.paused) {
      this.paused = false;
      this.setPaused(false);
    }
  }
}

// Flow control for one terminal: counts bytes handed to the renderer and not yet drawn, and
// asks for a pause above the high-water mark and a resume below the low-water mark.

export class FlowControl {
  private pending = 0;
  private paused = false;

  constructor(
    private readonly setPaused: (paused: boolean) => void,
    readonly high = 1024 * 1024,
    readonly low = 512 * 1024,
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

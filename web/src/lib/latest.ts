// Replies to reads started one after another can come back in any order: only the newest read's
// answer may be drawn, or a slow reply from before a change puts the old state back on screen.

export class Latest {
  private n = 0;

  /** Starts a read; the returned check says whether it is still the newest one. */
  begin(): () => boolean {
    const id = ++this.n;
    return () => id === this.n;
  }
}

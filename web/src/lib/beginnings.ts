// Calls that begin something a screen then shows (a change waiting for the browser, say). While
// one runs, a redraw would take the form it answers into off the page. What its answer opens is
// marked open in the same step that ends its count: two replies can arrive together, and a read
// answered beside the begin must not see neither the begin nor what it opened.

export class Beginnings {
  private count = 0;

  /** True while a begin is in flight. */
  get running(): boolean {
    return this.count > 0;
  }

  /** Runs `call`; `begun` gets its reply before the begin stops counting. */
  async run<T>(call: () => Promise<T>, begun: (reply: T) => void): Promise<void> {
    this.count++;
    try {
      begun(await call());
    } finally {
      this.count--;
    }
  }
}

// The page's own pulls: after a sign-in, after the vault opens (or changes) and every five
// minutes while both allow it, beside the backend's automatic cycle. Until the first pull after
// a sign-in has run, the host list is still being fetched rather than empty.

export const PULL_EVERY_MS = 300_000;

export interface PullHooks {
  pull(): Promise<unknown>;
  /** Signed in with the vault open: a pull can read and write the account's lists. */
  ready(): boolean;
  /** A pull ended (whatever its outcome): the lists may have changed. */
  done(): void;
}

export class PullScheduler {
  private running: Promise<void> | null = null;
  private again = false;
  private firstOwed = false;
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly hooks: PullHooks) {}

  /** True from a sign-in until the first pull after it has ended. */
  get fetching(): boolean {
    return this.firstOwed;
  }

  /** The account changed: a signed-in page owes its first pull, a signed-out one none. */
  account(signedIn: boolean): void {
    this.firstOwed = signedIn;
    if (signedIn) this.request();
  }

  /** Pulls now when the account and the vault allow it; one at a time, a request made during a
   * pull runs once it ends. */
  request(): void {
    if (!this.hooks.ready()) return;
    if (this.running) {
      this.again = true;
      return;
    }
    this.running = (async () => {
      try {
        do {
          this.again = false;
          // Its failures are the Sync screen's to say; a pull refused while changes wait is fine.
          await this.hooks.pull().catch(() => {});
          this.firstOwed = false;
          this.hooks.done();
        } while (this.again && this.hooks.ready());
      } finally {
        this.running = null;
      }
    })();
  }

  start(every = PULL_EVERY_MS): void {
    this.timer ??= setInterval(() => this.request(), every);
  }

  stop(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  /** For tests: the pull under way, if any. */
  settled(): Promise<void> {
    return this.running ?? Promise.resolve();
  }
}

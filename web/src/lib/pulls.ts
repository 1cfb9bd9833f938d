// The page's own pulls: after a sign-in, after the vault opens (or changes) and every five
// minutes while both allow it, beside the backend's automatic cycle. The first one after a
// sign-in is a whole sync in the cycle's order: what this device kept (an expiry keeps unsent
// changes) goes out first, or the pull would be refused while it waits. Until that has run,
// the host list is still being fetched; when it failed, the list says so.
import { inWords } from "./errors";
import { errorText } from "./format";

export const PULL_EVERY_MS = 300_000;

export interface PullHooks {
  pull(): Promise<unknown>;
  /** Sends what waits on this device, then pulls. */
  sync(): Promise<unknown>;
  /** Signed in with the vault open: a pull can read and write the account's lists. */
  ready(): boolean;
  /** A pull ended (whatever its outcome): the lists may have changed. */
  done(): void;
}

/** A refusal to pull while this device's changes wait: they go out first, nothing failed. */
function deferral(raw: string): boolean {
  return raw.includes("pull deferred");
}

/** What the host list says when the account's hosts did not come from the cloud. */
export function fetchProblemText(raw: string): string {
  if (deferral(raw)) {
    const words = inWords(raw);
    const why = words !== raw ? words : "Changes made on this device are waiting to be sent. Changes from other devices are downloaded once they have gone out.";
    return `Your hosts from the cloud are not here yet. ${why}`;
  }
  const words = inWords(raw);
  return words !== raw
    ? `Your hosts could not be fetched from the cloud. ${words} They are fetched again at the next sync.`
    : "Your hosts could not be fetched from the cloud. They are fetched again at the next sync; the Log panel has the details.";
}

export class PullScheduler {
  private running: Promise<void> | null = null;
  private again = false;
  private firstOwed = false;
  private failed = "";
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly hooks: PullHooks) {}

  /** True from a sign-in until the first pull after it has ended. */
  get fetching(): boolean {
    return this.firstOwed;
  }

  /** Why the account's hosts did not arrive, as the backend said it ("" once a pull went through). */
  get problem(): string {
    return this.failed;
  }

  /** The account changed: a signed-in page owes its first pull, a signed-out one none. */
  account(signedIn: boolean): void {
    this.firstOwed = signedIn;
    this.failed = "";
    if (signedIn) this.request();
  }

  /** A pull went through elsewhere (the automatic cycle, Sync now): the hosts are here. */
  pulled(): void {
    this.failed = "";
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
          const first = this.firstOwed;
          try {
            await (first ? this.hooks.sync() : this.hooks.pull());
            this.failed = "";
          } catch (e) {
            // A later pull refused while changes wait leaves the hosts that are here: no failure.
            const raw = errorText(e);
            if (first || !deferral(raw)) this.failed = raw;
          }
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

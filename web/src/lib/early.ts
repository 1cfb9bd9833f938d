// Replies the start-up asks for before the interface's code is loaded, so that they arrive
// while it loads. Each is taken once, by the first call of its command without arguments; an
// event that may change one drops them all (its call then asks again), and so does the end of
// the start-up.
type Ask = (cmd: string) => Promise<unknown>;
type Listen = (event: string, cb: () => void) => () => void;

export class EarlyReplies {
  private replies = new Map<string, Promise<unknown>>();
  private unlisten: (() => void)[] = [];

  constructor(ask: Ask, listen: Listen, cmds: readonly string[], changes: readonly string[]) {
    for (const cmd of cmds) {
      const p = ask(cmd);
      // A refusal is the taker's to read; one nobody takes says nothing.
      p.catch(() => {});
      this.replies.set(cmd, p);
    }
    this.unlisten = changes.map((ev) => listen(ev, () => this.drop()));
  }

  take(cmd: string): Promise<unknown> | undefined {
    const p = this.replies.get(cmd);
    this.replies.delete(cmd);
    return p;
  }

  drop(): void {
    this.replies.clear();
    for (const u of this.unlisten.splice(0)) u();
  }
}

// The status bar: the latest message, with every message kept in a list (the log panel).
// A message may belong to a scope (a tab, an action): a success in that scope clears its
// errors from the bar, and a tab's messages show only while that tab is in front.
import { inWords } from "./errors";
import { errorText } from "./format";
import { h, clear } from "./dom";

export interface StatusEntry {
  at: number;
  text: string;
  error: boolean;
  /** The tab or action the message belongs to; none for the whole window. */
  scope?: string;
  /** The backend's own text behind a message in words, for the log panel. */
  detail?: string;
  /** Cleared by a later success in its scope. */
  resolved?: boolean;
}

export class StatusLog {
  readonly entries: StatusEntry[] = [];
  private listeners = new Set<() => void>();
  /** The tab in front: messages of other tabs stay off the bar. */
  private front = "";
  /** How long a message stays on the bar (it stays in the list): long enough to read, short
   * enough that an error of a situation that has passed does not linger. */
  static readonly BAR_MS = { info: 8000, error: 30000 };
  constructor(
    private readonly limit = 100,
    private readonly now: () => number = () => Date.now(),
  ) {}

  subscribe(l: () => void): void {
    this.listeners.add(l);
  }
  private changed(): void {
    for (const l of this.listeners) l();
  }
  private push(e: Omit<StatusEntry, "at">): void {
    this.entries.push({ at: this.now(), ...e });
    if (this.entries.length > this.limit) this.entries.splice(0, this.entries.length - this.limit);
    this.changed();
  }
  /** A message; in a scope it also marks that scope's earlier errors as dealt with. */
  info(text: string, scope?: string): void {
    if (scope) this.resolveQuietly(scope);
    this.push({ text, error: false, scope });
  }
  /** Records an error in words, with what was being done in front; the backend's own text,
   * when the words differ from it, is kept for the log panel. */
  error(e: unknown, doing?: string, scope?: string): string {
    const raw = errorText(e);
    const words = inWords(raw);
    const text = doing ? `${doing}: ${words}` : words;
    this.push({ text, error: true, scope, detail: words !== raw ? raw : undefined });
    return text;
  }
  /** An error said in words, with the backend's text kept for the log panel. */
  explain(text: string, detail: string, scope?: string): string {
    this.push({ text, error: true, scope, detail: detail && detail !== text ? detail : undefined });
    return text;
  }
  private resolveQuietly(scope: string): void {
    for (const e of this.entries) if (e.scope === scope && e.error) e.resolved = true;
  }
  /** The person moved to another screen: errors of the window as a whole (no scope) belonged to
   * the screen and moment they came from, so they leave the bar (the log panel keeps them).
   * A tab's own errors stay with their tab. */
  leaveScreen(): void {
    if (this.leaveWindowErrors()) this.changed();
  }
  private leaveWindowErrors(): boolean {
    let changed = false;
    for (const e of this.entries)
      if (e.error && !e.resolved && !e.scope?.startsWith("tab:")) changed = e.resolved = true;
    return changed;
  }
  /** The scope's work succeeded (or its tab closed): its errors leave the bar. */
  resolve(scope: string): void {
    this.resolveQuietly(scope);
    this.changed();
  }
  /** Another tab came to the front: like a move to another screen, errors that were not its
   * own (a Files tab's, the agent's) stay with the moment they came from. */
  setFront(scope: string): void {
    if (this.front === scope) return;
    this.front = scope;
    this.leaveWindowErrors();
    this.changed();
  }
  get last(): StatusEntry | undefined {
    return this.entries[this.entries.length - 1];
  }
  /** What the bar shows: the newest message not cleared and not another tab's, while it is
   * recent; nothing once that one has had its time. */
  get current(): StatusEntry | undefined {
    for (let i = this.entries.length - 1; i >= 0; i--) {
      const e = this.entries[i];
      if (e.resolved) continue;
      if (e.scope?.startsWith("tab:") && e.scope !== this.front) continue;
      return this.expiresIn(e) > 0 ? e : undefined;
    }
    return undefined;
  }
  /** Milliseconds until the entry leaves the bar. */
  expiresIn(e: StatusEntry): number {
    return e.at + (e.error ? StatusLog.BAR_MS.error : StatusLog.BAR_MS.info) - this.now();
  }
}

export const status = new StatusLog();

/** Renders the status bar; a click opens the list of recent messages. The list is kept from
 * `listFrom` on, or from its first opening: its times are the locale's, whose first use holds
 * the page for about 10 ms. */
export function statusBar(listFrom: Promise<void> = Promise.resolve()): HTMLElement {
  const line = h("span", { class: "kt-status-line", id: "kt-status" }, "Starting…");
  const list = h("ol", { class: "kt-status-list", hidden: true });
  let listing = false;
  const startListing = () => {
    if (listing) return;
    listing = true;
    drawList();
  };
  const bar = h(
    "footer",
    { class: "kt-statusbar", role: "status", "aria-live": "polite" },
    line,
    h("button", {
      class: "kt-link",
      title: "Show recent messages",
      onclick: () => {
        startListing();
        list.hidden = !list.hidden;
      },
    }, "Log"),
    list,
  );
  let expiry = 0;
  const draw = () => {
    const cur = status.current;
    clearTimeout(expiry);
    if (cur) expiry = window.setTimeout(draw, status.expiresIn(cur) + 50);
    line.textContent = cur?.text ?? "";
    line.classList.toggle("kt-error", !!cur?.error);
    if (listing) drawList();
  };
  const drawList = () => {
    clear(list);
    for (const e of [...status.entries].reverse())
      list.append(
        h("li", { class: e.error ? "kt-error" : "" },
          `${new Date(e.at).toLocaleTimeString()}  ${e.text}`,
          e.detail ? h("div", { class: "kt-status-detail kt-mono" }, e.detail) : null,
        ),
      );
  };
  status.subscribe(draw);
  void listFrom.then(startListing, startListing);
  return bar;
}

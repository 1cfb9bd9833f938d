// The status bar: the latest message, with every message kept in a list (the log panel).
// A message may belong to a scope (a tab, an action): a success in that scope clears its
// errors from the bar, and a tab's messages show only while that tab is in front.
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
  constructor(private readonly limit = 100) {}

  subscribe(l: () => void): void {
    this.listeners.add(l);
  }
  private changed(): void {
    for (const l of this.listeners) l();
  }
  private push(e: Omit<StatusEntry, "at">): void {
    this.entries.push({ at: Date.now(), ...e });
    if (this.entries.length > this.limit) this.entries.splice(0, this.entries.length - this.limit);
    this.changed();
  }
  /** A message; in a scope it also marks that scope's earlier errors as dealt with. */
  info(text: string, scope?: string): void {
    if (scope) this.resolveQuietly(scope);
    this.push({ text, error: false, scope });
  }
  /** Records an error in the backend's own words, with what was being done in front. */
  error(e: unknown, doing?: string, scope?: string): string {
    const text = doing ? `${doing}: ${errorText(e)}` : errorText(e);
    this.push({ text, error: true, scope });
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
  /** The scope's work succeeded (or its tab closed): its errors leave the bar. */
  resolve(scope: string): void {
    this.resolveQuietly(scope);
    this.changed();
  }
  setFront(scope: string): void {
    if (this.front === scope) return;
    this.front = scope;
    this.changed();
  }
  get last(): StatusEntry | undefined {
    return this.entries[this.entries.length - 1];
  }
  /** What the bar shows: the newest message not cleared and not another tab's. */
  get current(): StatusEntry | undefined {
    for (let i = this.entries.length - 1; i >= 0; i--) {
      const e = this.entries[i];
      if (e.resolved) continue;
      if (e.scope?.startsWith("tab:") && e.scope !== this.front) continue;
      return e;
    }
    return undefined;
  }
}

export const status = new StatusLog();

/** Renders the status bar; a click opens the list of recent messages. */
export function statusBar(): HTMLElement {
  const line = h("span", { class: "kt-status-line", id: "kt-status" }, "Starting…");
  const list = h("ol", { class: "kt-status-list", hidden: true });
  const bar = h(
    "footer",
    { class: "kt-statusbar", role: "status", "aria-live": "polite" },
    line,
    h("button", { class: "kt-link", title: "Show recent messages", onclick: () => (list.hidden = !list.hidden) }, "Log"),
    list,
  );
  status.subscribe(() => {
    const cur = status.current;
    line.textContent = cur?.text ?? "";
    line.classList.toggle("kt-error", !!cur?.error);
    clear(list);
    for (const e of [...status.entries].reverse())
      list.append(
        h("li", { class: e.error ? "kt-error" : "" },
          `${new Date(e.at).toLocaleTimeString()}  ${e.text}`,
          e.detail ? h("div", { class: "kt-status-detail kt-mono" }, e.detail) : null,
        ),
      );
  });
  return bar;
}

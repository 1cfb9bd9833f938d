// The status bar: the latest message, with every error the backend returned kept in a list.
import { errorText } from "./format";
import { h, clear } from "./dom";

export interface StatusEntry {
  at: number;
  text: string;
  error: boolean;
}

export class StatusLog {
  readonly entries: StatusEntry[] = [];
  private listeners = new Set<() => void>();
  constructor(private readonly limit = 100) {}

  subscribe(l: () => void): void {
    this.listeners.add(l);
  }
  private push(text: string, error: boolean): void {
    this.entries.push({ at: Date.now(), text, error });
    if (this.entries.length > this.limit) this.entries.splice(0, this.entries.length - this.limit);
    for (const l of this.listeners) l();
  }
  info(text: string): void {
    this.push(text, false);
  }
  /** Records an error in the backend's own words, with what was being done in front. */
  error(e: unknown, doing?: string): string {
    const text = doing ? `${doing}: ${errorText(e)}` : errorText(e);
    this.push(text, true);
    return text;
  }
  get last(): StatusEntry | undefined {
    return this.entries[this.entries.length - 1];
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
    const last = status.last;
    if (!last) return;
    line.textContent = last.text;
    line.classList.toggle("kt-error", last.error);
    clear(list);
    for (const e of [...status.entries].reverse())
      list.append(h("li", { class: e.error ? "kt-error" : "" }, `${new Date(e.at).toLocaleTimeString()}  ${e.text}`));
  });
  return bar;
}

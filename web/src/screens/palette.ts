// The command palette (Ctrl+K on the home tab, Ctrl+Shift+K anywhere): type to filter, arrows to
// move, Enter to run. It lists hosts to connect to and snippets to type into the terminal in front.
import { h } from "../lib/dom";

export interface PaletteItem {
  kind: string;
  label: string;
  detail?: string;
  run(): void;
}

/** Items whose label or detail hold every word of the query, in their given order. */
export function filterItems(items: PaletteItem[], query: string): PaletteItem[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  return items.filter((i) => {
    const hay = `${i.kind} ${i.label} ${i.detail ?? ""}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

export class Palette {
  private overlay: HTMLElement | null = null;

  get isOpen(): boolean {
    return !!this.overlay;
  }

  open(items: PaletteItem[], placeholder = "Type to find a host or a snippet", empty = "Nothing matches."): void {
    this.close();
    const input = h("input", { type: "search", class: "kt-palette-input", placeholder, "aria-label": "Command palette" });
    const list = h("ul", { class: "kt-palette-list", role: "listbox" });
    let shown: PaletteItem[] = [];
    let at = 0;
    const render = () => {
      shown = filterItems(items, input.value);
      at = Math.min(at, Math.max(0, shown.length - 1));
      list.replaceChildren(
        ...shown.map((it, i) =>
          h("li", {
            class: `kt-palette-item${i === at ? " active" : ""}`,
            role: "option",
            "aria-selected": String(i === at),
            onclick: () => this.pick(it),
          },
          h("span", { class: "kt-palette-kind" }, it.kind),
          h("strong", {}, it.label),
          it.detail ? h("small", { class: "kt-mono" }, it.detail) : null),
        ),
      );
      if (!shown.length) list.append(h("li", { class: "kt-empty" }, empty));
      list.querySelector(".active")?.scrollIntoView({ block: "nearest" });
    };
    input.addEventListener("input", () => {
      at = 0;
      render();
    });
    input.addEventListener("keydown", (e) => {
      if (e.key === "ArrowDown") at = Math.min(shown.length - 1, at + 1);
      else if (e.key === "ArrowUp") at = Math.max(0, at - 1);
      else if (e.key === "Enter") {
        if (shown[at]) this.pick(shown[at]);
      } else if (e.key === "Escape") this.close();
      else return;
      e.preventDefault();
      e.stopPropagation();
      if (this.overlay) render();
    });
    this.overlay = h(
      "div",
      { class: "kt-dialog kt-palette", onclick: (e: MouseEvent) => e.target === this.overlay && this.close() },
      h("div", { class: "kt-dialog-box", role: "dialog", "aria-label": "Command palette" }, input, list),
    );
    document.body.append(this.overlay);
    render();
    input.focus();
  }

  private pick(it: PaletteItem): void {
    this.close();
    it.run();
  }

  close(): void {
    this.overlay?.remove();
    this.overlay = null;
  }
}

// Hosts screen: the registry (hosts by group, with search), identities and snippets.
import { invoke, listen } from "../lib/api";
import { confirmDialog, promptDialog } from "../lib/dialog";
import { busy, clear, field, fieldMessages, h } from "../lib/dom";
import { commandShown, isLockedCommand } from "../lib/coverage";
import { errorText, isUnavailable, plainText } from "../lib/format";
import {
  asRecords,
  hostFieldErrors,
  hostTree,
  isMeshRow,
  lineKey,
  newId,
  parentChoices,
  snippetPreview,
  type Group,
  type ListLine,
  TreeSearch,
  type Host,
  type Identity,
  type Snippet,
} from "../lib/hosts";
import type { ClosedTab, RecentsStore } from "../lib/recents";
import { MESH_USER } from "../lib/mesh-hosts";
import { status } from "../lib/status";
import { meshFacts } from "../mcp/mesh";
import { lineOffsets, linesInView, scrollToShow } from "../lib/windowing";

export interface HostsActions {
  connect(host: Host, identities: Identity[]): void;
  /** What stands in front of the list (signed out, vault locked), or null when it can load. */
  gate?(): HTMLElement | null;
  /** The list could not be read while the vault is locked: what to show instead of errors. */
  lockedGate?(): HTMLElement | null;
  /** The account's first pull has not run yet: the list is not yet the account's. */
  fetching?(): boolean;
  /** Why the account's hosts did not come from the cloud, in words ("" when they did). */
  fetchProblem?(): string;
  openFiles?(host: Host, identities: Identity[]): void;
  /** Types a snippet into the terminal in front (and presses Enter when run). */
  insertSnippet?(s: Snippet, run: boolean): void;
  /** Recently closed tabs, when the frame keeps them. */
  recents?: {
    store: RecentsStore;
    openLocal(tab: ClosedTab): void;
    remove(id: string): void;
    clear(): void;
    /** The last error of loading the list, in words ("" when it loaded). */
    loadError(): string;
  };
}

interface Registry {
  hosts: Host[];
  groups: Group[];
  identities: Identity[];
  snippets: Snippet[];
}

function opt(v: string): string | null {
  const t = v.trim();
  return t ? t : null;
}

export class HostsScreen {
  readonly el: HTMLElement;
  private reg: Registry = { hosts: [], groups: [], identities: [], snippets: [] };
  private search: HTMLInputElement;
  private list: HTMLElement;
  private side: HTMLElement;
  private notice: HTMLElement;
  /** Whether the account's hosts have come from the cloud yet, or why they have not. */
  private cloudNote: HTMLElement;
  private view: "hosts" | "identities" | "snippets" | "recent" = "hosts";

  constructor(private readonly actions: HostsActions) {
    this.search = h("input", {
      type: "search",
      class: "kt-search",
      // Short enough for a narrow window; the Enter hint is the field's tooltip.
      placeholder: "Search hosts",
      title: "Search hosts: Enter connects to the first host found",
      "aria-label": "Search hosts",
      oninput: () => (this.view === "hosts" && !this.gateNode ? this.applySearch() : this.render()),
    });
    this.search.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        const first = this.shown.find((l) => l.kind === "host");
        if (first?.kind === "host") this.actions.connect(first.host, this.reg.identities);
      } else if (e.key === "ArrowDown") {
        e.preventDefault();
        const i = this.shown.findIndex((l) => l.kind === "host");
        if (i >= 0) this.revealLine(i)?.focus();
      }
    });
    this.list = h("div", { class: "kt-list", tabIndex: -1 });
    // Rows are reused for other hosts and groups as the list scrolls and narrows: their buttons
    // and keys are answered here, for what the row shows now.
    this.list.addEventListener("click", (e) => {
      const b = (e.target as HTMLElement).closest<HTMLElement>("[data-act]");
      const line = b?.closest<HTMLElement>("[data-host-id], [data-group-id]");
      if (!b || !line) return;
      const host = this.rowHost.get(line);
      const group = this.rowGroup.get(line);
      if (host) this.hostAction(b.dataset.act!, host);
      else if (group) this.groupAction(b.dataset.act!, group);
    });
    this.list.addEventListener("keydown", (e) => {
      const rowHost = this.rowHost.get(e.target as HTMLElement);
      if (rowHost && (e.key === "Enter" || e.key === "Delete")) {
        this.hostAction(e.key === "Enter" ? "connect" : "delete", rowHost);
        return;
      }
      if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
      // From a host row, or from the list itself when that row was scrolled away.
      const active = document.activeElement as HTMLElement | null;
      const key = active?.dataset.hostId ? `h:${active.dataset.hostId}` : active === this.list ? this.focusKey : null;
      const i = key ? this.shown.findIndex((l) => lineKey(l) === key) : -1;
      if (i < 0) return;
      e.preventDefault();
      const step = e.key === "ArrowDown" ? 1 : -1;
      let j = i + step;
      while (j >= 0 && j < this.shown.length && this.shown[j].kind !== "host") j += step;
      if (j < 0) return this.search.focus();
      if (j < this.shown.length) this.revealLine(j)?.focus();
    });
    // Only the rows in view are drawn: a scroll or a new size draws the ones it brings.
    this.list.addEventListener("scroll", () => this.drawWindow(), { passive: true });
    new ResizeObserver(() => {
      this.measured = false;
      this.drawWindow();
    }).observe(this.list);
    this.side = h("aside", { class: "kt-editor", hidden: true });
    this.notice = h("p", { class: "kt-notice kt-error", hidden: true });
    this.cloudNote = h("p", { class: "kt-notice", "data-hosts-cloud": "", role: "status", hidden: true });
    const tabs = h(
      "nav",
      { class: "kt-subnav" },
      ...(["hosts", "identities", "snippets", ...(actions.recents ? (["recent"] as const) : [])] as const).map((v) =>
        h("button", { "data-view": v, onclick: () => this.show(v) }, v[0].toUpperCase() + v.slice(1)),
      ),
    );
    const toolbar = h(
      "div",
      { class: "kt-toolbar" },
      tabs,
      this.search,
      h("button", { class: "kt-primary", onclick: () => this.editNew() }, "New"),
      h("button", { title: "New group", onclick: () => this.editGroup(null) }, "New group"),
      h("button", { title: "Reload", onclick: () => void this.load() }, "Reload"),
    );
    this.el = h("div", { class: "kt-hosts" }, toolbar, this.notice, this.cloudNote, h("div", { class: "kt-split" }, this.list, this.side));
    actions.recents?.store.subscribe(() => this.view === "recent" && this.render());
    // A push has ended (a save's own, or the sync engine's): the rows' sync marks are read
    // again, once per burst.
    let settledTimer = 0;
    for (const ev of ["registry:pushSettled", "sync:pushDone"])
      listen(ev, () => {
        clearTimeout(settledTimer);
        settledTimer = window.setTimeout(() => void this.load(), 150);
      });
    this.show("hosts");
  }

  focusSearch(): void {
    this.show("hosts");
    this.search.focus();
    this.search.select();
  }

  /** Opens the editor of one record by kind ("host", "group", "identity", "snippet") and id;
   * false when this device holds no such record. */
  async editRecord(type: string, id: string): Promise<boolean> {
    await this.load();
    if (type === "host") {
      const x = this.reg.hosts.find((r) => r.id === id);
      if (!x) return false;
      this.show("hosts");
      this.editHost(x);
    } else if (type === "group") {
      const x = this.reg.groups.find((r) => r.id === id);
      if (!x) return false;
      this.show("hosts");
      this.editGroup(x);
    } else if (type === "snippet") {
      const x = this.reg.snippets.find((r) => r.id === id);
      if (!x) return false;
      this.show("snippets");
      this.editSnippet(x);
    } else {
      const x = this.reg.identities.find((r) => r.id === id);
      if (!x) return false;
      this.show("identities");
      this.editIdentity(x);
    }
    return true;
  }

  private show(v: typeof this.view): void {
    this.view = v;
    for (const b of this.el.querySelectorAll<HTMLButtonElement>(".kt-subnav button"))
      b.classList.toggle("active", b.dataset.view === v);
    this.search.hidden = v !== "hosts";
    this.side.hidden = true;
    this.render();
  }

  /** Shown instead of the list while the account or the vault is not open. */
  private gateNode: HTMLElement | null = null;

  /**
   * Reads the lists again. Reloads asked for while one runs (a pull sends several events) share
   * one more after it, so a large registry is drawn twice at most, not once per event.
   */
  load(): Promise<void> {
    if (!this.loading) {
      this.loading = this.loadNow().finally(() => {
        this.loading = null;
      });
      return this.loading;
    }
    this.reloading ??= this.loading
      .catch(() => {})
      .then(() => {
        this.reloading = null;
        return this.load();
      });
    return this.reloading;
  }

  private loading: Promise<void> | null = null;
  private reloading: Promise<void> | null = null;

  private async loadNow(): Promise<void> {
    this.gateNode = this.actions.gate?.() ?? null;
    if (this.gateNode) {
      this.reg = { hosts: [], groups: [], identities: [], snippets: [] };
      this.notice.hidden = true;
      this.render();
      return;
    }
    const problems: string[] = [];
    const get = async <T>(cmd: string): Promise<T[]> => {
      try {
        return asRecords<T>(await invoke(cmd));
      } catch (e) {
        const t = errorText(e);
        problems.push(t);
        return [];
      }
    };
    const [hosts, groups, identities, snippets] = await Promise.all([
      get<Host>("hosts_get_all"),
      get<Group>("groups_get_all"),
      get<Identity>("identities_get_all"),
      get<Snippet>("snippets_get_all"),
    ]);
    // This device's own mesh row is not a place to connect to.
    const own = hosts.some(isMeshRow) ? await invoke<string>("mesh_self_pubkey").catch(() => null) : null;
    this.reg = { hosts: hosts.filter((x) => !meshFacts(x, own).self), groups, identities, snippets };
    if (problems.length) {
      // A locked vault at start keeps the lists sealed: one clear state, not each command's error.
      this.gateNode = this.actions.lockedGate?.() ?? null;
      if (this.gateNode) {
        this.notice.hidden = true;
        this.render();
        return;
      }
    }
    this.notice.hidden = problems.length === 0;
    this.notice.textContent = [...new Set(problems.map((p) => (isUnavailable(p) ? p : plainText(p))))].join(" · ");
    for (const p of problems) status.explain(plainText(p), p, "hosts");
    if (!problems.length) status.resolve("hosts");
    this.render();
  }

  /** Snippets for the command palette and the terminal's snippet menu. */
  get snippets(): Snippet[] {
    return this.reg.snippets;
  }
  get hosts(): { hosts: Host[]; identities: Identity[] } {
    return { hosts: this.reg.hosts, identities: this.reg.identities };
  }

  private render(): void {
    // A focused host row keeps the focus when the list is drawn anew (a sync's reload comes while
    // someone walks the list with the arrows).
    const active = document.activeElement as HTMLElement | null;
    const focused = active?.dataset.hostId && this.rows.contains(active) ? `h:${active.dataset.hostId}` : null;
    // And the list stays where it was scrolled: emptied, it would be clamped before it is drawn
    // again. Reading the position lays the page out, so not while no line is drawn (the start).
    if (this.view === "hosts" && this.rows.isConnected && this.drawnEls.size) this.keepTop = this.list.scrollTop;
    clear(this.list);
    this.drawnEls.clear();
    this.shown = [];
    this.cloudNote.hidden = true;
    // Nothing to add, search or reload while the list is not open.
    this.el.classList.toggle("kt-gated", !!this.gateNode);
    if (this.gateNode) {
      this.list.append(this.gateNode);
      return;
    }
    if (this.view === "hosts") {
      this.renderHosts();
      if (focused) this.drawnEls.get(focused)?.focus({ preventScroll: true });
    } else if (this.view === "identities") this.renderIdentities();
    else if (this.view === "recent") this.renderRecents();
    else this.renderSnippets();
  }

  private renderRecents(): void {
    const r = this.actions.recents;
    if (!r) return;
    const problem = r.loadError();
    if (problem) this.list.append(h("p", { class: "kt-error" }, problem));
    const items = r.store.items;
    if (!items.length) {
      this.list.append(h("p", { class: "kt-empty" }, "No recently closed tabs."));
      return;
    }
    this.list.append(
      h("div", { class: "kt-actions" }, h("button", { onclick: () => r.clear() }, "Clear the list")),
    );
    for (const t of items) {
      const where = t.type === "ssh" ? `${t.hostAddress ?? ""}${t.hostPort ? ":" + t.hostPort : ""}` : "local shell";
      this.list.append(
        h("div", { class: "kt-row", "data-closed-id": t.id },
          h("div", { class: "kt-row-main" },
            h("strong", {}, t.label),
            h("small", {}, `${where} · closed ${new Date(t.closedAt).toLocaleString()}`),
          ),
          h("div", { class: "kt-row-actions" },
            h("button", { class: "kt-primary", onclick: () => this.reopen(t) }, "Reopen"),
            h("button", { onclick: () => r.remove(t.id) }, "Remove"),
          ),
        ),
      );
    }
  }

  /** Reopens a closed tab: an SSH tab connects to its host again, if the host still exists. */
  private reopen(t: ClosedTab): void {
    const r = this.actions.recents;
    if (!r) return;
    if (t.type !== "ssh") {
      r.openLocal(t);
      r.remove(t.id);
      return;
    }
    const host = this.reg.hosts.find((x) => x.id === t.hostId);
    if (!host) {
      status.error(`The host of "${t.label}" is no longer in the registry`);
      return;
    }
    r.remove(t.id);
    this.actions.connect(host, this.reg.identities);
  }

  /** The tree as the records hold it, and the lines of it the search and the collapsed groups
   * leave, each with where it starts. */
  private tree = new TreeSearch([]);
  private shown: ListLine[] = [];
  private offsets = lineOffsets(0, () => 0);
  private shownQuery = "";
  private collapsed = new Set<string>();
  private hostsInGroup = new Map<string, number>();
  /** The lines drawn now, by key: a scroll or a search keeps the elements of the lines it keeps. */
  private drawnEls = new Map<string, HTMLElement>();
  /** The host or group each drawn line shows (lines are refilled for others). */
  private rowHost = new WeakMap<HTMLElement, Host>();
  private rowGroup = new WeakMap<HTMLElement, Group>();
  private rows = h("div", { class: "kt-rows" });
  private noMatch = h("p", { class: "kt-empty" });
  /** The host row that had focus when it was scrolled away: the arrows go on from it. */
  private focusKey: string | null = null;
  /** Line heights by kind, measured from drawn lines (again after a resize). */
  private heights: Record<ListLine["kind"], number> = { group: 34, host: 36, empty: 26 };
  private measured = false;
  /** Where the lines start in the list's scrolled box (its padding). */
  private rowsTop = 0;
  /** Where the list was scrolled before it was drawn anew. */
  private keepTop: number | null = null;

  /** The number of hosts the list shows (the search's matches), drawn or not. */
  get shownHosts(): number {
    let n = 0;
    for (const l of this.shown) if (l.kind === "host") n++;
    return n;
  }

  /** Scrolls the host labelled so into view and returns its row; null when the search or a
   * collapsed group leaves it out. */
  reveal(label: string): HTMLElement | null {
    const i = this.shown.findIndex((l) => l.kind === "host" && l.host.label === label);
    return i < 0 ? null : this.revealLine(i);
  }

  private renderHosts(): void {
    const lines = hostTree(this.reg.hosts, this.reg.groups);
    this.tree = new TreeSearch(lines);
    this.hostsInGroup.clear();
    for (const l of lines) {
      if (l.kind !== "host" || !l.ancestors.length) continue;
      const g = l.ancestors[l.ancestors.length - 1];
      this.hostsInGroup.set(g, (this.hostsInGroup.get(g) ?? 0) + 1);
    }
    // The records may have changed: every line is drawn anew from them.
    this.rows.replaceChildren();
    // Hosts kept here (an unsent change) are listed before the account's arrive: the list says
    // that more are coming, or why they did not.
    const fetching = this.actions.fetching?.() ?? false;
    const problem = this.actions.fetchProblem?.() ?? "";
    const coming = fetching ? "Your hosts are being fetched from the cloud…" : "";
    this.noMatch.textContent = this.reg.hosts.length
      ? "No host matches the search."
      : coming || (problem ? "No hosts on this device yet." : "No hosts yet. Choose New to add one.");
    this.cloudNote.textContent = problem || (this.reg.hosts.length ? coming : "");
    this.cloudNote.classList.toggle("kt-error", !!problem);
    this.cloudNote.hidden = !this.cloudNote.textContent;
    this.list.append(this.rows, this.noMatch);
    this.applySearch();
  }

  /** Shows the lines the search and the collapsed groups leave; a new query starts at the top. */
  private applySearch(): void {
    const q = this.search.value.trim();
    this.shown = this.tree.shown(q, this.collapsed);
    if (q !== this.shownQuery) {
      this.shownQuery = q;
      this.keepTop = null;
      this.list.scrollTop = 0;
    }
    this.noMatch.hidden = this.shown.length > 0;
    this.place();
    this.drawWindow();
  }

  private place(): void {
    const { group, host, empty } = this.heights;
    const shown = this.shown;
    this.offsets = lineOffsets(shown.length, (i) => {
      const k = shown[i].kind;
      return k === "host" ? host : k === "group" ? group : empty;
    });
  }

  /** Draws the lines in view and a few beyond, reusing the elements of lines already drawn. */
  private drawWindow(): void {
    if (this.view !== "hosts" || this.gateNode || !this.rows.isConnected) return;
    for (let pass = 0; pass < 2; pass++) {
      const top = this.keepTop ?? this.list.scrollTop;
      // A hidden screen has no height: it draws what the window would show.
      const height = this.list.clientHeight || window.innerHeight;
      const { first, end } = linesInView(this.offsets, top - this.rowsTop, height, 4);
      const keys: string[] = [];
      for (let i = first; i < end; i++) keys.push(lineKey(this.shown[i]));
      const wanted = new Set(keys);
      // Host rows and group headings leaving the window show the ones coming in, in order, where
      // they stand: a line refilled in place costs the page a fraction of a new one (a search that
      // narrows replaces every line). The focused line is not reused, so the focus never moves.
      const leaving = { h: [] as HTMLElement[], g: [] as HTMLElement[] };
      for (const [key, el] of this.drawnEls)
        if (!wanted.has(key) && (key[0] === "h" || key[0] === "g") && !el.contains(document.activeElement))
          leaving[key[0]].push(el);
      const next = new Map<string, HTMLElement>();
      const want: HTMLElement[] = [];
      for (let i = first; i < end; i++) {
        const l = this.shown[i];
        const key = keys[i - first];
        const el = this.drawnEls.get(key) ?? this.lineElement(l, l.kind === "empty" ? undefined : leaving[key[0] as "h" | "g"].shift());
        if (l.kind === "group") this.syncFold(el, l.group);
        next.set(key, el);
        want.push(el);
      }
      const kept = new Set(want);
      for (const [key, el] of this.drawnEls) {
        if (kept.has(el)) continue;
        const hadFocus = el.contains(document.activeElement);
        el.remove();
        if (hadFocus) {
          this.focusKey = key;
          this.list.focus({ preventScroll: true });
        }
      }
      let at = this.rows.firstChild;
      for (const el of want) {
        if (at === el) at = at.nextSibling;
        else this.rows.insertBefore(el, at);
      }
      this.drawnEls = next;
      const total = this.offsets[this.shown.length];
      this.rows.style.paddingTop = `${this.offsets[first]}px`;
      this.rows.style.paddingBottom = `${total - this.offsets[end]}px`;
      if (this.keepTop !== null) {
        this.list.scrollTop = this.keepTop;
        this.keepTop = null;
      }
      if (this.measured || !this.measure()) return;
    }
  }

  /** Takes each kind's height from a drawn line; true when one changed (the lines are placed again). */
  private measure(): boolean {
    let changed = false;
    const seen = new Set<string>();
    for (const [key, el] of this.drawnEls) {
      const kind = key[0] === "h" ? "host" : key[0] === "g" ? "group" : "empty";
      if (seen.has(kind)) continue;
      seen.add(kind);
      const px = el.offsetHeight;
      if (!px) return false;  // not laid out (a hidden screen): measured once it shows
      if (Math.abs(px - this.heights[kind]) >= 0.5) {
        this.heights[kind] = px;
        changed = true;
      }
    }
    if (!seen.size) return false;
    this.measured = true;
    this.rowsTop = parseFloat(getComputedStyle(this.list).paddingTop) || 0;
    if (changed) this.place();
    return changed;
  }

  /** Scrolls line i into view, draws it and returns its element. */
  private revealLine(i: number): HTMLElement | null {
    const height = this.list.clientHeight || window.innerHeight;
    this.list.scrollTop = scrollToShow(this.offsets, i, this.list.scrollTop - this.rowsTop, height) + this.rowsTop;
    this.drawWindow();
    return this.drawnEls.get(lineKey(this.shown[i])) ?? null;
  }

  /** A line's element: `reuse` (a line of its kind leaving the window) refilled, or a new one. */
  private lineElement(l: ListLine, reuse?: HTMLElement): HTMLElement {
    let el: HTMLElement;
    if (l.kind === "host") el = this.hostRow(l.host, reuse);
    else if (l.kind === "empty") el = h("p", { class: "kt-empty" }, "No hosts in this group yet.");
    else el = this.groupHead(l.group, l.depth, reuse);
    el.style.setProperty("--depth", String(l.depth));
    return el;
  }

  private groupHead(g: Group, depth: number, head?: HTMLElement): HTMLElement {
    head ??= h("h3", { class: "kt-group" },
      h("span", { class: "kt-group-label" }),
      h("button", { class: "kt-fold", "data-act": "fold" }),
      h("button", { class: "kt-link", "data-act": "edit" }, "Edit"),
      h("button", { class: "kt-link", "data-act": "delete" }, "Delete"),
    );
    this.rowGroup.set(head, g);
    head.dataset.groupId = g.id;
    head.dataset.depth = String(depth);
    head.firstElementChild!.textContent = g.label;
    return head;
  }

  private groupAction(act: string, g: Group): void {
    if (act === "fold") return this.toggle(g.id);
    if (act === "edit") return this.editGroup(g);
    if (act !== "delete") return;
    const n = this.hostsInGroup.get(g.id) ?? 0;
    const stays = n ? ` Its ${n === 1 ? "host stays" : `${n} hosts stay`} in the list, ungrouped.` : "";
    void this.remove("groups_delete", g.id, `group ${g.label}`, stays);
  }

  /** The heading's fold button: open or closed, and still while a search shows every group. */
  private syncFold(head: HTMLElement, g: Group): void {
    const fold = head.querySelector<HTMLButtonElement>(".kt-fold");
    if (!fold) return;
    const open = !!this.shownQuery || !this.collapsed.has(g.id);
    fold.setAttribute("aria-expanded", String(open));
    fold.setAttribute("aria-label", `${open ? "Collapse" : "Expand"} ${g.label}`);
    fold.disabled = !!this.shownQuery;
  }

  private toggle(id: string): void {
    if (this.shownQuery) return;
    if (!this.collapsed.delete(id)) this.collapsed.add(id);
    this.applySearch();
  }

  private hostAction(act: string, host: Host): void {
    if (act === "connect") this.actions.connect(host, this.reg.identities);
    else if (act === "files") this.actions.openFiles?.(host, this.reg.identities);
    else if (act === "edit") this.editHost(host);
    else if (act === "delete") void this.remove("hosts_delete", host.id, `host ${host.label}`);
  }

  /** A host's row: `row` (one leaving the window) filled in for this host, or a new one. */
  private hostRow(host: Host, row?: HTMLElement): HTMLElement {
    if (!row) {
      row = h(
        "div",
        { class: "kt-row", tabIndex: 0 },
        h("div", { class: "kt-row-main" }, h("strong"), h("small")),
        h("div", { class: "kt-row-actions" },
          h("button", { class: "kt-primary", "data-act": "connect" }, "Connect"),
          this.actions.openFiles ? h("button", { "data-act": "files" }, "Files") : null,
          h("button", { "data-act": "edit" }, "Edit"),
          h("button", { "data-act": "delete" }, "Delete"),
        ),
      );
    }
    this.rowHost.set(row, host);
    row.dataset.hostId = host.id;
    // A mesh device's row belongs to that device: it is opened, not edited or deleted here.
    const mesh = isMeshRow(host);
    row.classList.toggle("kt-mesh-host", mesh);
    for (const b of row.querySelectorAll<HTMLElement>("[data-act='edit'], [data-act='delete']")) b.hidden = mesh;
    const main = row.firstElementChild!;
    const label = main.firstElementChild!;
    const where = main.lastElementChild!;
    label.textContent = host.label;
    const user = mesh ? MESH_USER : host.sshConfig.username;
    where.textContent = `${user ? user + "@" : ""}${host.address}:${host.port || 22}`;
    for (const b of main.querySelectorAll(".kt-badge")) b.remove();
    if (mesh) where.before(h("span", { class: "kt-badge kt-mesh-badge", title: "One of your devices, reached over the mesh" }, "mesh"));
    // The badge tells of a secret the vault keeps: a host with no password or key has none.
    const c = host.sshConfig;
    if (host.vaultProtected && (host.credentialsLocked || c.password || c.privateKey || c.passphrase))
      where.before(h("span", { class: "kt-badge", title: "Credentials kept in the vault" }, host.credentialsLocked ? "locked" : "vault"));
    // Saved here, not yet in the cloud (the push runs after the save, or failed and waits).
    if (host.syncStatus === 1 || host.syncStatus === 2)
      where.before(h("span", { class: "kt-badge kt-unsynced", title: "Saved on this device. It is sent to your other devices with the next sync." }, "waiting to sync"));
    return row;
  }

  private renderIdentities(): void {
    if (!this.reg.identities.length) this.list.append(h("p", { class: "kt-empty" }, "No identities yet."));
    for (const i of this.reg.identities)
      this.list.append(
        h("div", { class: "kt-row" },
          h("div", { class: "kt-row-main" }, h("strong", {}, i.label), h("small", {}, i.username)),
          h("div", { class: "kt-row-actions" },
            h("button", { onclick: () => this.editIdentity(i) }, "Edit"),
            h("button", { onclick: () => void this.remove("identities_delete", i.id, `identity ${i.label}`) }, "Delete"),
          ),
        ),
      );
  }

  private renderSnippets(): void {
    if (!this.reg.snippets.length) this.list.append(h("p", { class: "kt-empty" }, "No snippets yet."));
    for (const s of this.reg.snippets)
      this.list.append(
        h("div", { class: "kt-row", "data-snippet-id": s.id },
          h("div", { class: "kt-row-main" }, h("strong", {}, s.label), h("small", { class: "kt-mono kt-snippet-cmd", "data-locked": isLockedCommand(s.command) || null }, snippetPreview(commandShown(s.command)))),
          h("div", { class: "kt-row-actions" },
            this.actions.insertSnippet && !isLockedCommand(s.command)
              ? h("button", { title: "Type it into the terminal in front", onclick: () => this.actions.insertSnippet?.(s, false) }, "Insert")
              : null,
            this.actions.insertSnippet && !isLockedCommand(s.command)
              ? h("button", { title: "Type it and press Enter", onclick: () => this.actions.insertSnippet?.(s, true) }, "Run")
              : null,
            h("button", { onclick: () => this.editSnippet(s) }, "Edit"),
            h("button", { onclick: () => void this.remove("snippets_delete", s.id, `snippet ${s.label}`) }, "Delete"),
          ),
        ),
      );
  }

  private editNew(): void {
    if (this.view === "recent") this.show("hosts");
    if (this.view === "hosts") this.editHost(null);
    else if (this.view === "identities") this.editIdentity(null);
    else this.editSnippet(null);
  }

  private async remove(cmd: string, id: string, what: string, more = ""): Promise<void> {
    if (!(await confirmDialog(`Delete ${what}?`, `This cannot be undone.${more}`, "Delete", true))) return;
    try {
      await invoke(cmd, { id });
      status.info(`Deleted ${what}`);
      await this.load();
    } catch (e) {
      status.error(e, `Deleting ${what}`);
    }
  }

  /** Opens the side form; save() builds the record and sends it. */
  private form(title: string, fields: HTMLElement[], save: () => Promise<void | false>): void {
    const err = h("p", { class: "kt-error", role: "alert" });
    const saveBtn = h("button", { class: "kt-primary", type: "submit" }, "Save");
    const f = h(
      "form",
      { class: "kt-form", noValidate: true },
      h("h3", {}, title),
      ...fields,
      err,
      h("div", { class: "kt-actions" }, saveBtn, h("button", { type: "button", onclick: () => (this.side.hidden = true) }, "Cancel")),
    );
    f.addEventListener("keydown", (e) => {
      if (e.key === "Escape") this.side.hidden = true;
    });
    f.addEventListener("submit", (e) => {
      e.preventDefault();
      err.textContent = "";
      void busy(saveBtn, async () => {
        if ((await save()) === false) return;
        this.side.hidden = true;
        await this.load();
      }, (x) => (err.textContent = status.error(x, `Saving ${title.toLowerCase()}`)));
    });
    this.side.replaceChildren(f);
    this.side.hidden = false;
    f.querySelector<HTMLInputElement>("input,textarea,select")?.focus();
  }

  private select(options: { id: string; label: string }[], value: string | null | undefined, none: string) {
    const s = h("select", {}, h("option", { value: "" }, none));
    for (const o of options) s.append(h("option", { value: o.id, selected: o.id === value }, o.label));
    return s;
  }

  private secretInput(value: string | null | undefined, locked: boolean, multiline = false) {
    // A stored key is never put back on screen: the field starts empty and keeps it unless changed.
    const stored = multiline && !!value && !locked;
    const props: Record<string, unknown> = {
      value: locked || multiline ? "" : value ?? "",
      placeholder: locked
        ? "Locked by the vault: unlock it to see or change"
        : stored
          ? "A key is stored. Paste or import another to replace it."
          : multiline
            ? "Paste the private key, or import it from a file"
            : "",
      disabled: locked,
      autocomplete: "off",
    };
    return multiline ? h("textarea", { ...props, rows: 4, class: "kt-mono", spellcheck: false }) : h("input", { ...props, type: "password" });
  }

  /** The private key field with its import and remove buttons; value() is what to store. */
  private keyField(value: string | null | undefined, locked: boolean): { el: HTMLElement; value(): string | null } {
    const area = this.secretInput(value, locked, true) as HTMLTextAreaElement;
    let keep = !!value && !locked;
    const note = h("small", { class: "kt-key-note" }, keep ? "Stored key kept." : "");
    const remove = h("button", { type: "button", hidden: !keep }, "Remove the stored key");
    remove.addEventListener("click", () => {
      keep = false;
      remove.hidden = true;
      note.textContent = "The stored key is removed when you save.";
    });
    const importBtn = h("button", { type: "button", disabled: locked }, "Import from file…");
    importBtn.addEventListener("click", () => void this.importKey(area, note));
    const el = field("Private key", h("div", { class: "kt-key" }, area, h("div", { class: "kt-actions" }, importBtn, remove), note));
    return {
      el,
      value: () => {
        const typed = area.value.trim();
        if (typed) return area.value;
        return keep ? value ?? null : null;
      },
    };
  }

  private async importKey(area: HTMLTextAreaElement, note: HTMLElement): Promise<void> {
    let home = "";
    try {
      home = await invoke<string>("fs_home");
    } catch {
      /* a path typed in full still works */
    }
    const path = await promptDialog("Import a private key", "Key file", home ? `${home}/.ssh/id_ed25519` : "", (v) =>
      v ? "" : "Enter the path of the key file.",
    );
    if (!path) return;
    const full = path.startsWith("~/") && home ? `${home}${path.slice(1)}` : path;
    try {
      const text = await invoke<string>("read_text_file", { path: full });
      if (!/-----BEGIN [A-Z ]*PRIVATE KEY-----/.test(text)) {
        note.textContent = `${full} does not hold a private key.`;
        return;
      }
      area.value = text;
      note.textContent = `Imported the key from ${full}.`;
    } catch (e) {
      note.textContent = status.explain(`Could not read ${full}.`, errorText(e));
    }
  }

  private editHost(host: Host | null): void {
    const locked = !!host?.credentialsLocked;
    const label = h("input", { value: host?.label ?? "", required: true });
    const address = h("input", { value: host?.address ?? "", required: true, placeholder: "host name or IP address" });
    const port = h("input", { type: "number", min: 1, max: 65535, value: String(host?.port ?? 22), required: true });
    const user = h("input", { value: host?.sshConfig.username ?? "", placeholder: "login name" });
    const pass = this.secretInput(host?.sshConfig.password, locked) as HTMLInputElement;
    const key = this.keyField(host?.sshConfig.privateKey, locked);
    const phrase = this.secretInput(host?.sshConfig.passphrase, locked) as HTMLInputElement;
    const group = this.select(this.reg.groups, host?.groupId, "No group");
    const ident = this.select(this.reg.identities, host?.identityId, "No identity");
    const tags = h("input", { value: (host?.tags ?? []).join(", "), placeholder: "comma separated" });
    const startup = h("input", { value: host?.startupCommand ?? "", class: "kt-mono" });
    const notes = h("textarea", { rows: 3 }, host?.notes ?? "");
    const fields = [
      field("Label", label),
      field("Address", address),
      field("Port", port),
      field("Username", user),
      field("Identity", ident, "An identity fills in the login fields left empty"),
      field("Password", pass),
      key.el,
      field("Key passphrase", phrase),
      locked ? h("p", { class: "kt-notice" }, "The credentials are locked by the vault. Unlock the vault to edit them.") : null,
      field("Group", group),
      field("Tags", tags),
      field("Startup command", startup),
      field("Notes", notes),
    ].filter((x): x is HTMLElement => !!x);
    this.form(host ? `Edit host` : "New host", fields, async () => {
      const why = hostFieldErrors({ label: label.value, address: address.value, port: port.value });
      if (!fieldMessages([[label, why.label], [address, why.address], [port, why.port]])) return false;
      const n = Number(port.value);
      const now = Date.now();
      const cfg = host?.sshConfig;
      const rec: Host = {
        ...(host ?? {}),
        id: host?.id ?? newId(),
        label: label.value.trim(),
        address: address.value.trim(),
        port: n,
        groupId: opt(group.value),
        identityId: opt(ident.value),
        tags: tags.value.split(",").map((t) => t.trim()).filter(Boolean),
        notes: opt(notes.value),
        os: host?.os ?? null,
        startupSnippetId: host?.startupSnippetId ?? null,
        startupCommand: opt(startup.value),
        sshConfig: {
          port: n,
          username: user.value.trim(),
          // A locked credential is sent back as it came, still sealed.
          password: locked ? cfg?.password ?? null : opt(pass.value),
          privateKey: locked ? cfg?.privateKey ?? null : key.value(),
          passphrase: locked ? cfg?.passphrase ?? null : opt(phrase.value),
          keepaliveInterval: cfg?.keepaliveInterval ?? null,
        },
        createdAt: host?.createdAt ?? now,
        updatedAt: now,
        hostType: host?.hostType ?? "ssh",
      };
      delete rec.credentialsLocked;
      if (host) await invoke("hosts_update", { id: host.id, host: rec });
      else await invoke("hosts_create", { host: rec });
      status.info(`Saved host ${rec.label}`);
    });
  }

  private editGroup(g: Group | null): void {
    const label = h("input", { value: g?.label ?? "", required: true });
    const parent = this.select(parentChoices(this.reg.groups, g?.id), g?.parentId, "Top level");
    this.form(g ? "Edit group" : "New group", [field("Label", label), field("Inside", parent)], async () => {
      if (!fieldMessages([[label, label.value.trim() ? "" : "Enter a label."]])) return false;
      const now = Date.now();
      const rec: Group = {
        id: g?.id ?? newId(),
        label: label.value.trim(),
        parentId: opt(parent.value),
        color: g?.color ?? null,
        icon: g?.icon ?? null,
        createdAt: g?.createdAt ?? now,
        updatedAt: now,
      };
      await invoke("groups_create", { group: rec });
      status.info(`Saved group ${rec.label}`);
    });
  }

  private editIdentity(i: Identity | null): void {
    const label = h("input", { value: i?.label ?? "", required: true });
    const user = h("input", { value: i?.username ?? "", required: true });
    const pass = this.secretInput(i?.password, false) as HTMLInputElement;
    const key = this.keyField(i?.privateKey, false);
    const phrase = this.secretInput(i?.passphrase, false) as HTMLInputElement;
    this.form(
      i ? "Edit identity" : "New identity",
      [field("Label", label), field("Username", user), field("Password", pass), key.el, field("Key passphrase", phrase)],
      async () => {
        const ok = fieldMessages([
          [label, label.value.trim() ? "" : "Enter a label."],
          [user, user.value.trim() ? "" : "Enter a username."],
        ]);
        if (!ok) return false;
        const now = Date.now();
        const rec: Identity = {
          id: i?.id ?? newId(),
          label: label.value.trim(),
          username: user.value.trim(),
          password: opt(pass.value),
          privateKey: key.value(),
          passphrase: opt(phrase.value),
          createdAt: i?.createdAt ?? now,
          updatedAt: now,
        };
        await invoke("identities_create", { identity: rec });
        status.info(`Saved identity ${rec.label}`);
      },
    );
  }

  private editSnippet(s: Snippet | null): void {
    const label = h("input", { value: s?.label ?? "", required: true });
    // A sealed body the vault cannot open now stays as it is: the placeholder goes back unchanged.
    const locked = isLockedCommand(s?.command);
    const command = h("textarea", { rows: 4, class: "kt-mono", required: true, readOnly: locked }, s?.command ?? "");
    const desc = h("input", { value: s?.description ?? "" });
    this.form(
      s ? "Edit snippet" : "New snippet",
      [field("Label", label), field("Command", command, locked ? "Locked: unlock the vault to read or change this command" : undefined), field("Description", desc)],
      async () => {
        const ok = fieldMessages([
          [label, label.value.trim() ? "" : "Enter a label."],
          [command, command.value.trim() ? "" : "Enter the command."],
        ]);
        if (!ok) return false;
        const now = Date.now();
        const rec: Snippet = {
          id: s?.id ?? newId(),
          label: label.value.trim(),
          command: command.value,
          description: opt(desc.value),
          groupId: s?.groupId ?? null,
          packageId: s?.packageId ?? null,
          targetHosts: s?.targetHosts ?? [],
          createdAt: s?.createdAt ?? now,
          updatedAt: now,
        };
        await invoke("snippets_create", { snippet: rec });
        status.info(`Saved snippet ${rec.label}`);
      },
    );
  }
}

// The tab strip's state: an ordered list with one active tab. The first tab ("home") is fixed.

export interface Tab {
  id: string;
  title: string;
  kind: "home" | "local" | "ssh" | "sftp" | "agent";
  closable: boolean;
}

type Listener = () => void;

export class TabStore {
  private list: Tab[] = [];
  private activeId = "";
  private listeners = new Set<Listener>();

  constructor(home: Tab) {
    this.list.push(home);
    this.activeId = home.id;
  }

  get tabs(): readonly Tab[] {
    return this.list;
  }
  get active(): string {
    return this.activeId;
  }

  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
  private changed(): void {
    for (const l of this.listeners) l();
  }

  add(tab: Tab, activate = true): void {
    if (this.list.some((t) => t.id === tab.id)) throw new Error(`tab ${tab.id} exists`);
    this.list.push(tab);
    if (activate) this.activeId = tab.id;
    this.changed();
  }

  rename(id: string, title: string): void {
    const t = this.list.find((x) => x.id === id);
    if (!t || t.title === title) return;
    t.title = title;
    this.changed();
  }

  /** Removes a closable tab; the active one hands over to its right neighbour, else its left. */
  close(id: string): boolean {
    const i = this.list.findIndex((t) => t.id === id);
    if (i < 0 || !this.list[i].closable) return false;
    this.list.splice(i, 1);
    if (this.activeId === id) this.activeId = (this.list[i] ?? this.list[i - 1]).id;
    this.changed();
    return true;
  }

  select(id: string): void {
    if (this.activeId === id || !this.list.some((t) => t.id === id)) return;
    this.activeId = id;
    this.changed();
  }

  /** Selects by 0-based position; positions past the end are ignored. */
  selectIndex(i: number): void {
    const t = this.list[i];
    if (t) this.select(t.id);
  }

  selectLast(): void {
    this.selectIndex(this.list.length - 1);
  }

  /** Moves the selection by step, wrapping around. */
  cycle(step: number): void {
    const n = this.list.length;
    const i = this.list.findIndex((t) => t.id === this.activeId);
    this.selectIndex((((i + step) % n) + n) % n);
  }
}

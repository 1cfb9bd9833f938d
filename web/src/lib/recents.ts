// Recently closed terminal tabs: the page's own copy of the list the backend keeps per user
// (newest first, at most 20), and the records sent when a tab closes.
import type { Host } from "./hosts";

export const RECENTS_LIMIT = 20;

export interface ClosedTab {
  id: string;
  type: string;
  label: string;
  cwd?: string | null;
  hostId?: string | null;
  hostAddress?: string | null;
  hostPort?: number | null;
  tabColor?: string | null;
  closedAt: number;
  extra?: Record<string, unknown> | null;
}

/** "closed-" + the closing time in ms + "-" + up to four random base-36 characters. */
export function closedTabId(closedAt: number, random: () => number = Math.random): string {
  const suffix = Math.floor(random() * 36 ** 4).toString(36).slice(0, 4);
  return `closed-${closedAt}-${suffix}`;
}

/** The record for a terminal tab that is closing; `customLabel` is the user's own tab name. */
export function closedTabFor(
  tab: { type: "ssh" | "local"; label: string; host?: Host; customLabel?: string; cwd?: string },
  closedAt: number,
  random?: () => number,
): ClosedTab {
  const rec: ClosedTab = { id: closedTabId(closedAt, random), type: tab.type, label: tab.customLabel || tab.label, closedAt };
  if (tab.cwd) rec.cwd = tab.cwd;
  const h = tab.host;
  if (h) {
    rec.hostId = h.id;
    rec.hostAddress = h.address;
    rec.hostPort = h.sshConfig?.port || h.port;
    const extra: Record<string, unknown> = {};
    if (h.identityId) extra.identityId = h.identityId;
    if (h.startupSnippetId) extra.startupSnippetId = h.startupSnippetId;
    if (h.groupId) extra.groupId = h.groupId;
    if (h.tags?.length) extra.tags = h.tags;
    if (tab.customLabel) extra.customLabel = tab.customLabel;
    if (Object.keys(extra).length) rec.extra = extra;
  }
  return rec;
}

/** Newest first, one entry per id, capped. */
export function normaliseRecents(list: readonly ClosedTab[]): ClosedTab[] {
  const seen = new Set<string>();
  return [...list]
    .filter((t) => t && typeof t.id === "string" && !seen.has(t.id) && seen.add(t.id))
    .sort((a, b) => b.closedAt - a.closedAt)
    .slice(0, RECENTS_LIMIT);
}

export class RecentsStore {
  private list: ClosedTab[] = [];
  private listeners = new Set<() => void>();

  get items(): readonly ClosedTab[] {
    return this.list;
  }
  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
  private changed(): void {
    for (const l of this.listeners) l();
  }
  replace(list: readonly ClosedTab[]): void {
    this.list = normaliseRecents(list);
    this.changed();
  }
  add(tab: ClosedTab): void {
    this.list = normaliseRecents([tab, ...this.list.filter((t) => t.id !== tab.id)]);
    this.changed();
  }
  remove(id: string): void {
    this.list = this.list.filter((t) => t.id !== id);
    this.changed();
  }
  clear(): void {
    this.list = [];
    this.changed();
  }
}

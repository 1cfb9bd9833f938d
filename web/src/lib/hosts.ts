// Host registry records as the interface edits them, and the list view's group tree and search.
import { counted } from "./format";

export interface SshConfig {
  port: number;
  username: string;
  password?: string | null;
  privateKey?: string | null;
  passphrase?: string | null;
  keepaliveInterval?: number | null;
}

export interface Host {
  id: string;
  label: string;
  address: string;
  port: number;
  groupId?: string | null;
  identityId?: string | null;
  tags: string[];
  notes?: string | null;
  os?: string | null;
  startupSnippetId?: string | null;
  startupCommand?: string | null;
  sshConfig: SshConfig;
  createdAt: number;
  updatedAt: number;
  vaultProtected?: boolean;
  credentialsLocked?: boolean;
  hostType?: string;
  syncStatus?: number;
  extra?: Record<string, unknown>;
}

/** The host type of the row each mesh device publishes of itself. */
export const MESH_HOST_TYPE = "kestrune-mesh";

/** A mesh device's row: typed so, or typed only in its extra. */
export function isMeshRow(h: Host): boolean {
  return h.hostType === MESH_HOST_TYPE || h.extra?.["host_type"] === MESH_HOST_TYPE;
}

export interface Group {
  id: string;
  label: string;
  parentId?: string | null;
  color?: string | null;
  icon?: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface Identity {
  id: string;
  label: string;
  username: string;
  password?: string | null;
  privateKey?: string | null;
  passphrase?: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface Snippet {
  id: string;
  label: string;
  command: string;
  description?: string | null;
  groupId?: string | null;
  packageId?: string | null;
  targetHosts: string[];
  createdAt: number;
  updatedAt: number;
}

/** Replies arrive as records or as JSON text of records; accept both. */
export function asRecords<T>(reply: unknown): T[] {
  const v = typeof reply === "string" ? (JSON.parse(reply) as unknown) : reply;
  if (!Array.isArray(v)) return [];
  return v.map((x) => (typeof x === "string" ? (JSON.parse(x) as T) : (x as T)));
}

export function newId(): string {
  return crypto.randomUUID();
}

/** The login a host uses: its own config, with an identity's values filling the gaps. */
export function effectiveLogin(h: Host, identities: Identity[]): {
  username: string;
  password: string | null;
  privateKey: string | null;
  passphrase: string | null;
} {
  const id = h.identityId ? identities.find((i) => i.id === h.identityId) : undefined;
  const pick = (a?: string | null, b?: string | null) => (a ? a : b ? b : null);
  return {
    username: pick(h.sshConfig.username, id?.username) ?? "",
    password: pick(h.sshConfig.password, id?.password),
    privateKey: pick(h.sshConfig.privateKey, id?.privateKey),
    passphrase: pick(h.sshConfig.passphrase, id?.passphrase),
  };
}

/** Why a host form's fields are refused, field by field ("" when fine). */
export function hostFieldErrors(v: { label: string; address: string; port: string }): {
  label: string;
  address: string;
  port: string;
} {
  const address = v.address.trim();
  const n = Number(v.port.trim());
  return {
    label: v.label.trim() ? "" : "Enter a label.",
    address: !address ? "Enter a host name or IP address." : /\s/.test(address) ? "A host name has no spaces." : "",
    port: v.port.trim() && Number.isInteger(n) && n >= 1 && n <= 65535 ? "" : "Enter a port from 1 to 65535.",
  };
}

/** "Name", "Name (2)", ...: the first title not yet taken. */
export function uniqueTitle(title: string, taken: string[]): string {
  if (!taken.includes(title)) return title;
  for (let n = 2; ; n++) if (!taken.includes(`${title} (${n})`)) return `${title} (${n})`;
}

/** A snippet's command as lists show it: its own lines, the first few of a long one. */
export function snippetPreview(command: string, max = 3): string {
  const lines = command.replace(/\r\n?/g, "\n").replace(/\n+$/, "").split("\n");
  if (lines.length <= max) return lines.join("\n");
  const rest = lines.length - max;
  return [...lines.slice(0, max), `… ${counted(rest, "more line", "more lines")}`].join("\n");
}

/** One line of the host list: a group heading or a host, at its depth in the group tree (the
 * number of groups above it, which `ancestors` lists from the top). */
export type TreeLine =
  | { kind: "group"; group: Group; depth: number; ancestors: string[] }
  | { kind: "host"; host: Host; depth: number; ancestors: string[]; hay: string };

/** The text a search looks in, lower case (built once per host, not per keystroke). */
export function hostHaystack(h: Host): string {
  return [h.label, h.address, h.sshConfig?.username ?? "", ...(h.tags ?? [])].join(" ").toLowerCase();
}

/** The groups a group may be put inside: neither itself nor one inside it, which would loop. */
export function parentChoices(groups: Group[], id: string | undefined): Group[] {
  if (!id) return groups;
  const byId = new Map(groups.map((g) => [g.id, g]));
  const inside = (g: Group): boolean => {
    const seen = new Set<string>();
    for (let p: string | null | undefined = g.id; p && !seen.has(p); p = byId.get(p)?.parentId) {
      if (p === id) return true;
      seen.add(p);
    }
    return false;
  };
  return groups.filter((g) => !inside(g));
}

/** The registered ssh hosts as the group tree the records hold: each group's subgroups, then its
 * hosts, by label at every level; ungrouped hosts (or of a group that is gone) last. A group
 * whose parent is missing, or whose parents loop, stands at the top. */
export function hostTree(hosts: Host[], groups: Group[]): TreeLine[] {
  const byId = new Map(groups.map((g) => [g.id, g]));
  const parentOf = (g: Group): string | null => {
    // Walk up; a loop or a missing parent makes the group a top-level one.
    const seen = new Set([g.id]);
    for (let p = g.parentId ?? null; p; p = byId.get(p)?.parentId ?? null) {
      if (!byId.has(p) || seen.has(p)) return null;
      seen.add(p);
    }
    return g.parentId && byId.has(g.parentId) ? g.parentId : null;
  };
  const children = new Map<string | null, Group[]>();
  for (const g of groups) {
    const p = parentOf(g);
    (children.get(p) ?? children.set(p, []).get(p)!).push(g);
  }
  const members = new Map<string | null, Host[]>();
  for (const h of hosts) {
    // SSH hosts and the user's other mesh devices (each device publishes itself as a row).
    if ((h.hostType ?? "ssh") !== "ssh" && !isMeshRow(h)) continue;
    const g = h.groupId && byId.has(h.groupId) ? h.groupId : null;
    (members.get(g) ?? members.set(g, []).get(g)!).push(h);
  }
  // One collator for the whole sort: localeCompare with options builds one per call, which at
  // 10,000 hosts kept the page busy for seconds.
  const cmp = new Intl.Collator(undefined, { sensitivity: "base" }).compare;
  const out: TreeLine[] = [];
  // A group's own hosts come right under its heading, then its subgroups: a host drawn after a
  // subgroup would read as that subgroup's.
  const walk = (id: string | null, depth: number, ancestors: string[]) => {
    for (const g of (children.get(id) ?? []).sort((a, b) => cmp(a.label, b.label))) {
      out.push({ kind: "group", group: g, depth, ancestors });
      const inner = [...ancestors, g.id];
      for (const h of (members.get(g.id) ?? []).sort((a, b) => cmp(a.label, b.label)))
        out.push({ kind: "host", host: h, depth: depth + 1, ancestors: inner, hay: hostHaystack(h) });
      walk(g.id, depth + 1, inner);
    }
  };
  walk(null, 0, []);
  for (const h of (members.get(null) ?? []).sort((a, b) => cmp(a.label, b.label)))
    out.push({ kind: "host", host: h, depth: 0, ancestors: [], hay: hostHaystack(h) });
  return out;
}

/** A line as the list shows it: a tree line, or the note under a group that holds nothing. */
export type ListLine = TreeLine | { kind: "empty"; group: Group; depth: number };

export function lineKey(l: ListLine): string {
  return l.kind === "host" ? `h:${l.host.id}` : l.kind === "group" ? `g:${l.group.id}` : `e:${l.group.id}`;
}

/** The host list's lines for a query and the collapsed groups, over one tree. It keeps the last
 * query's matches, so a query typed further looks only among them (a keystroke at 10,000 hosts
 * stays well inside a frame). */
export class TreeSearch {
  /** Each line's group heading (its line index), -1 at the top. */
  private readonly parent: Int32Array;
  private readonly hostLines: Int32Array;
  /** The search text of each line ("" for a group), apart from the records so a scan reads only strings. */
  private readonly hays: string[];
  private last: { words: string[]; hits: Int32Array } | null = null;

  constructor(readonly lines: TreeLine[]) {
    this.parent = new Int32Array(lines.length);
    const heads: number[] = [];
    const hostLines: number[] = [];
    this.hays = lines.map((l, i) => {
      this.parent[i] = l.depth > 0 ? heads[l.depth - 1] : -1;
      if (l.kind === "group") heads[l.depth] = i;
      else hostLines.push(i);
      return l.kind === "host" ? l.hay : "";
    });
    this.hostLines = Int32Array.from(hostLines);
  }

  /** The lines the list shows, in order. Without a query: the tree with the insides of collapsed
   * groups left out and a note under each empty group. With one: the matching hosts and the
   * groups above them, collapsed or not (a search looks in every group). */
  shown(query: string, collapsed: ReadonlySet<string>): ListLine[] {
    const words = query.toLowerCase().split(/\s+/).filter(Boolean);
    return words.length ? this.matching(words) : this.tree(collapsed);
  }

  private matching(words: string[]): ListLine[] {
    // Every line the new words match, the last words matched too when each of those is part of one of these.
    const prev = this.last;
    const among = prev && prev.words.every((p) => words.some((w) => w.includes(p))) ? prev.hits : this.hostLines;
    const hits = new Int32Array(among.length);
    let n = 0;
    next: for (let k = 0; k < among.length; k++) {
      const hay = this.hays[among[k]];
      for (let j = 0; j < words.length; j++) if (hay.indexOf(words[j]) < 0) continue next;
      hits[n++] = among[k];
    }
    this.last = { words, hits: hits.subarray(0, n) };
    const show = new Uint8Array(this.lines.length);
    for (let k = 0; k < n; k++)
      for (let i = hits[k]; i >= 0 && !show[i]; i = this.parent[i]) show[i] = 1;
    const out: ListLine[] = [];
    for (let i = 0; i < show.length; i++) if (show[i]) out.push(this.lines[i]);
    return out;
  }

  private tree(collapsed: ReadonlySet<string>): ListLine[] {
    const lines = this.lines;
    const out: ListLine[] = [];
    // Lines come depth first: a group's insides are the lines after it that are deeper.
    let hiddenBelow = -1;
    for (let i = 0; i < lines.length; i++) {
      const l = lines[i];
      if (hiddenBelow >= 0) {
        if (l.depth > hiddenBelow) continue;
        hiddenBelow = -1;
      }
      out.push(l);
      if (l.kind !== "group") continue;
      if (collapsed.has(l.group.id)) hiddenBelow = l.depth;
      else if ((lines[i + 1]?.depth ?? -1) <= l.depth) out.push({ kind: "empty", group: l.group, depth: l.depth + 1 });
    }
    return out;
  }
}

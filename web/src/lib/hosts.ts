// Host registry records as the interface edits them, and the list view's group tree and search.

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
  return [...lines.slice(0, max), `… ${rest} more line${rest === 1 ? "" : "s"}`].join("\n");
}

/** One line of the host list: a group heading or a host, at its depth in the group tree. */
export type TreeLine =
  | { kind: "group"; group: Group; depth: number; ancestors: string[] }
  | { kind: "host"; host: Host; depth: number; ancestors: string[]; hay: string };

/** The text a search looks in, lower case (built once per host, not per keystroke). */
export function hostHaystack(h: Host): string {
  return [h.label, h.address, h.sshConfig?.username ?? "", ...(h.tags ?? [])].join(" ").toLowerCase();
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
    if ((h.hostType ?? "ssh") !== "ssh") continue;
    const g = h.groupId && byId.has(h.groupId) ? h.groupId : null;
    (members.get(g) ?? members.set(g, []).get(g)!).push(h);
  }
  const cmp = (a: string, b: string) => a.localeCompare(b, undefined, { sensitivity: "base" });
  const out: TreeLine[] = [];
  const walk = (id: string | null, depth: number, ancestors: string[]) => {
    for (const g of (children.get(id) ?? []).sort((a, b) => cmp(a.label, b.label))) {
      out.push({ kind: "group", group: g, depth, ancestors });
      walk(g.id, depth + 1, [...ancestors, g.id]);
    }
    if (id === null) return;
    for (const h of (members.get(id) ?? []).sort((a, b) => cmp(a.label, b.label)))
      out.push({ kind: "host", host: h, depth, ancestors: [...ancestors, id], hay: hostHaystack(h) });
  };
  walk(null, 0, []);
  for (const h of (members.get(null) ?? []).sort((a, b) => cmp(a.label, b.label)))
    out.push({ kind: "host", host: h, depth: 0, ancestors: [], hay: hostHaystack(h) });
  return out;
}

/** The lines a query leaves in view, as "g:<group id>" and "h:<host id>". Without a query every line shows
 * (empty groups too); with one, the matching hosts and the groups above them. */
export function treeMatches(lines: TreeLine[], query: string): Set<string> {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  const shown = new Set<string>();
  for (const l of lines) {
    if (l.kind === "group") {
      if (!words.length) shown.add(`g:${l.group.id}`);
      continue;
    }
    if (words.length && !words.every((w) => l.hay.includes(w))) continue;
    shown.add(`h:${l.host.id}`);
    for (const a of l.ancestors) shown.add(`g:${a}`);
  }
  return shown;
}

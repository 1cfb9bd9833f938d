// Host registry records as the interface edits them, and the list view's grouping and search.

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

/** Case-insensitive match of every word of the query against label, address, user and tags. */
export function hostMatches(h: Host, query: string): boolean {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return true;
  const hay = [h.label, h.address, h.sshConfig?.username ?? "", ...(h.tags ?? [])].join(" ").toLowerCase();
  return words.every((w) => hay.includes(w));
}

export interface HostSection {
  group: Group | null;
  hosts: Host[];
}

/** Registered ssh hosts that match, by group (groups by label, ungrouped last), each sorted by label.
 * Without a query, groups that hold no host are listed too (a new group is visible at once). */
export function groupHosts(hosts: Host[], groups: Group[], query: string): HostSection[] {
  const byId = new Map(groups.map((g) => [g.id, g]));
  const sections = new Map<string, HostSection>();
  for (const h of hosts) {
    if ((h.hostType ?? "ssh") !== "ssh" || !hostMatches(h, query)) continue;
    const g = (h.groupId && byId.get(h.groupId)) || null;
    const key = g ? g.id : "";
    let s = sections.get(key);
    if (!s) sections.set(key, (s = { group: g, hosts: [] }));
    s.hosts.push(h);
  }
  if (!query.trim()) for (const g of groups) if (!sections.has(g.id)) sections.set(g.id, { group: g, hosts: [] });
  const cmp = (a: string, b: string) => a.localeCompare(b, undefined, { sensitivity: "base" });
  const out = [...sections.values()];
  for (const s of out) s.hosts.sort((a, b) => cmp(a.label, b.label));
  out.sort((a, b) => (a.group && b.group ? cmp(a.group.label, b.group.label) : a.group ? -1 : 1));
  return out;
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

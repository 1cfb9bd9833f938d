// Mesh devices as the agent's tools see them. Each device publishes itself as a synced host row
// typed "kestrune-mesh", with its mesh facts in the row's extra; the tools list that row as the
// device, so a device's id and its synced row's id are one. Pure functions.
import { type Host, isMeshRow, MESH_HOST_TYPE } from "../lib/hosts";

export interface MeshFacts {
  /** The row this device publishes. */
  self: boolean;
  /** A phone or tablet: it takes no inbound connections. */
  mobile: boolean;
}

/** Tags and startup commands the user keeps for a mesh device on this machine. */
export interface MeshOverride {
  tags?: string[];
  startupCommands?: Record<string, unknown>[];
}

/** The host type the agent reads: a row typed only in its extra is a mesh row all the same. */
export function hostKind(h: Host): string {
  return isMeshRow(h) ? MESH_HOST_TYPE : h.hostType || "ssh";
}

/** The key's type and body; a comment after them does not change the key. */
function keyOf(line: string): string {
  return line.trim().split(/\s+/).slice(0, 2).join(" ");
}

/** Platform texts start with the system ("linux-x64"); phones and tablets run these. */
const MOBILE_SYSTEMS = new Set(["ios", "ipados", "android"]);

/** What the row says of its device; `selfKey` is this device's mesh public key, when known. */
export function meshFacts(h: Host, selfKey: string | null): MeshFacts {
  if (!isMeshRow(h)) return { self: false, mobile: false };
  const key = h.extra?.["mesh_pubkey"];
  const self = !!selfKey && typeof key === "string" && keyOf(key) !== "" && keyOf(key) === keyOf(selfKey);
  const os = h.extra?.["mesh_os"];
  const system = typeof os === "string" ? os.trim().toLowerCase().split(/[-_\s]/)[0] : "";
  return { self, mobile: !self && MOBILE_SYSTEMS.has(system) };
}

const OVERRIDES_KEY = "kt.meshOverrides";

/** The overrides kept in `store`, by host id; an unreadable value counts as none. */
export function readMeshOverrides(store: Pick<Storage, "getItem">): Record<string, MeshOverride> {
  try {
    const v = JSON.parse(store.getItem(OVERRIDES_KEY) ?? "{}") as unknown;
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, MeshOverride>) : {};
  } catch {
    return {};
  }
}

export function writeMeshOverride(store: Pick<Storage, "getItem" | "setItem">, hostId: string, o: MeshOverride): void {
  const all = readMeshOverrides(store);
  all[hostId] = { ...(all[hostId] ?? {}), ...o };
  store.setItem(OVERRIDES_KEY, JSON.stringify(all));
}

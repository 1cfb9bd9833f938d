// How this device logs in to a host: a host's own login (its config, an identity filling the
// gaps), or, for a device of the user's mesh, this device's mesh key as the user "mesh" through
// the mesh daemon's SOCKS5 listener (mesh addresses do not route from this host).
import { effectiveLogin, isMeshRow, type Host, type Identity } from "./hosts";

export const MESH_SOCKS5_PROXY = "127.0.0.1:41055";
export const MESH_USER = "mesh";
export const MESH_NO_KEY = "This device has no mesh key yet. Switch the mesh on first, then connect again.";

export interface ConnectionLogin {
  username: string;
  password: string | null;
  privateKey: string | null;
  passphrase: string | null;
  socks5Proxy: string | null;
}

/** The login for `host`; `meshKey` gives this device's mesh private key ("" when it has none). */
export async function connectionLogin(
  host: Host,
  identities: Identity[],
  meshKey: () => Promise<string>,
): Promise<ConnectionLogin> {
  if (!isMeshRow(host)) return { ...effectiveLogin(host, identities), socks5Proxy: null };
  const key = await meshKey();
  if (!key) throw new Error(MESH_NO_KEY);
  return { username: MESH_USER, password: null, privateKey: key, passphrase: null, socks5Proxy: MESH_SOCKS5_PROXY };
}

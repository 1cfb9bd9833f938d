import { describe, expect, it } from "vitest";
import { hostTree, type Host } from "./hosts";
import { connectionLogin } from "./mesh-hosts";

const host = (id: string, over: Partial<Host> = {}): Host => ({
  id,
  label: id,
  address: "10.0.0.1",
  port: 22,
  tags: [],
  sshConfig: { port: 22, username: "ada", password: "pw", privateKey: null, passphrase: null },
  createdAt: 0,
  updatedAt: 0,
  ...over,
});

describe("mesh devices as hosts", () => {
  it("logs in to a mesh device as mesh with this device's key through the daemon's SOCKS5 listener", async () => {
    const desk = host("desk", { hostType: "kestrune-mesh", address: "100.64.0.9", sshConfig: { port: 22, username: "" } });
    const typedInExtra = host("tab", { extra: { host_type: "kestrune-mesh" } });
    for (const h of [desk, typedInExtra])
      expect(await connectionLogin(h, [], async () => "-----BEGIN OPENSSH PRIVATE KEY-----")).toEqual({
        username: "mesh",
        password: null,
        privateKey: "-----BEGIN OPENSSH PRIVATE KEY-----",
        passphrase: null,
        socks5Proxy: "127.0.0.1:41055",
      });
    // Without a mesh key there is nothing to log in with: said, not tried.
    await expect(connectionLogin(desk, [], async () => "")).rejects.toThrow(
      "This device has no mesh key yet. Switch the mesh on first, then connect again.",
    );
    // Any other host keeps its own login and goes direct; the mesh key is not even asked for.
    let asked = false;
    const plain = await connectionLogin(host("box"), [], async () => ((asked = true), "k"));
    expect(plain).toEqual({ username: "ada", password: "pw", privateKey: null, passphrase: null, socks5Proxy: null });
    expect(asked).toBe(false);
  });

  it("lists mesh devices with the SSH hosts and leaves other kinds out", () => {
    const lines = hostTree(
      [host("box"), host("desk", { hostType: "kestrune-mesh" }), host("tab", { extra: { host_type: "kestrune-mesh" } }), host("vm", { hostType: "rdp" })],
      [],
    );
    expect(lines.map((l) => (l.kind === "host" ? l.host.id : l.group.id))).toEqual(["box", "desk", "tab"]);
  });
});

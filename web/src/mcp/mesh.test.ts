import { describe, expect, it } from "vitest";
import type { Host } from "../lib/hosts";
import { hostKind, meshFacts, readMeshOverrides, writeMeshOverride } from "./mesh";

const SELF = "ssh-ed25519 AAAAC3NzaSelf";

function row(hostType: string | undefined, extra: Record<string, unknown>): Host {
  return { id: "x", label: "x", address: "a", port: 22, tags: [], sshConfig: { port: 22, username: "u" }, createdAt: 0, updatedAt: 0, hostType, extra };
}

describe("what a mesh row says of its device", () => {
  it("takes this device by its key and phones by their system", () => {
    const mesh = "kestrune-mesh";
    const cases: [string, Host, string | null, { self: boolean; mobile: boolean }][] = [
      ["this device's row", row(mesh, { mesh_pubkey: `${SELF} kestrune-mesh`, mesh_os: "linux-x64" }), SELF, { self: true, mobile: false }],
      ["typed in its extra only", row(undefined, { host_type: mesh, mesh_pubkey: SELF }), `${SELF} comment`, { self: true, mobile: false }],
      ["another desktop", row(mesh, { mesh_pubkey: "ssh-ed25519 AAAAOther", mesh_os: "linux-x64" }), SELF, { self: false, mobile: false }],
      ["an iPhone", row(mesh, { mesh_pubkey: "ssh-ed25519 AAAAPhone", mesh_os: "ios" }), SELF, { self: false, mobile: true }],
      ["an Android tablet", row(mesh, { mesh_os: "Android-arm64" }), SELF, { self: false, mobile: true }],
      ["this device's key unknown", row(mesh, { mesh_pubkey: SELF }), null, { self: false, mobile: false }],
      ["a row with no key", row(mesh, { mesh_pubkey: " " }), " ", { self: false, mobile: false }],
      ["an ordinary host carrying the key", row("ssh", { mesh_pubkey: SELF, mesh_os: "ios" }), SELF, { self: false, mobile: false }],
      ["a platform-granted row", row("kestrune-platform", { host_type: "kestrune-platform", mesh_pubkey: SELF }), SELF, { self: false, mobile: false }],
    ];
    for (const [what, h, key, facts] of cases) expect(meshFacts(h, key), what).toEqual(facts);
    expect(cases.map(([, h]) => hostKind(h))).toEqual([
      "kestrune-mesh", "kestrune-mesh", "kestrune-mesh", "kestrune-mesh", "kestrune-mesh", "kestrune-mesh", "kestrune-mesh", "ssh", "kestrune-platform",
    ]);
  });

  it("keeps the overrides of each device and reads a damaged value as none", () => {
    const kept = new Map<string, string>();
    const store = { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => void kept.set(k, v) };
    writeMeshOverride(store, "m-1", { tags: ["a"] });
    writeMeshOverride(store, "m-1", { startupCommands: [{ id: "c", command: "top" }] });
    writeMeshOverride(store, "m-2", { tags: [] });
    expect(readMeshOverrides(store)).toEqual({ "m-1": { tags: ["a"], startupCommands: [{ id: "c", command: "top" }] }, "m-2": { tags: [] } });
    for (const bad of ["{", "[1]", "null", "7"]) {
      kept.set("kt.meshOverrides", bad);
      expect(readMeshOverrides(store), bad).toEqual({});
    }
  });
});

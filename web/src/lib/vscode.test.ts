import { describe, expect, it } from "vitest";
import { launchValues, tunnelTarget, type PrepareInfo } from "./vscode";

const base: PrepareInfo = { user: null, home: null, memTotalKb: null, sshdAddr: null, sshdPort: null, osName: null, prepared: true };

describe("VS Code open", () => {
  it("tunnels to the daemon the host reports, else to its own SSH port", () => {
    expect(tunnelTarget({ ...base, sshdAddr: "10.0.0.9", sshdPort: 22 }, 2222)).toEqual({ host: "10.0.0.9", port: 22 });
    expect(tunnelTarget(base, 2222)).toEqual({ host: "127.0.0.1", port: 2222 });
  });
  it("takes the user, folder and platform in order of preference", () => {
    const t = { sessionId: "s", recordId: "r", hostId: "h", hostPort: 22 };
    expect(launchValues(base, t)).toEqual({ username: "root", remotePath: "/", remotePlatform: "linux" });
    expect(launchValues({ ...base, user: "ada", home: "/home/ada", osName: "Darwin" }, { ...t, configuredUser: "x" })).toEqual({
      username: "ada",
      remotePath: "/home/ada",
      remotePlatform: "macOS",
    });
    expect(launchValues(base, { ...t, configuredUser: "bob", workingDir: "/srv" })).toEqual({
      username: "bob",
      remotePath: "/srv",
      remotePlatform: "linux",
    });
  });
});

describe("cloud VM access", async () => {
  const { accessUsable } = await import("../screens/cloud-vms");
  const a = { vm_name: "vm-7", host_key_identity: 'vm:"vm-7"@ab', ssh_private_key: "", ssh_public_key: "", ssh_username: "work", public_ip: "1.2.3.4" };
  it("is used only for the VM asked for, with a VM host-key identity", () => {
    expect(accessUsable(a, "vm-7")).toBe(true);
    expect(accessUsable(a, "vm-8")).toBe(false);
    expect(accessUsable({ ...a, host_key_identity: "1.2.3.4:22" }, "vm-7")).toBe(false);
  });
});

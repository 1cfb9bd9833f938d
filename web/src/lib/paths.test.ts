import { describe, expect, it } from "vitest";
import { baseName, joinPath, parentPath, transferFraction, validName, type TransferState } from "./paths";
import { forwardsOf, parsePort, type PortForward } from "../screens/forwards";

describe("paths", () => {
  it.each([
    ["/home/u", "a.txt", "/home/u/a.txt"],
    ["/", "etc", "/etc"],
    ["/srv/", "x", "/srv/x"],
    ["/srv", "/abs", "/abs"],
  ])("join %s + %s", (d, n, want) => expect(joinPath(d, n)).toBe(want));
  it.each([
    ["/home/u/", "/home"],
    ["/home", "/"],
    ["/", "/"],
    ["", "/"],
  ])("parent of %j", (p, want) => expect(parentPath(p)).toBe(want));
  it("base names and typed names", () => {
    expect(baseName("/a/b/c.txt")).toBe("c.txt");
    expect(baseName("/a/b/")).toBe("b");
    expect(["ok.txt", "", ".", "..", "a/b", "x\0"].map(validName)).toEqual([true, false, false, false, false, false]);
  });
  it("progress fraction", () => {
    const t = (p: Partial<TransferState>): TransferState => ({
      taskId: "t", operation: "download", name: "f", transferred: 0, total: 0, state: "running", ...p,
    });
    expect(transferFraction(t({ transferred: 50, total: 200 }))).toBe(0.25);
    expect(transferFraction(t({ transferred: 50, total: 0 }))).toBeNull();
    expect(transferFraction(t({ state: "done" }))).toBe(1);
    expect(transferFraction(t({ transferred: 300, total: 200 }))).toBe(1);
  });
});

describe("forwards", () => {
  it("ports", () => {
    expect(["0", "22", "65535", "65536", "-1", "2.5", "", " 80 "].map((s) => parsePort(s, true))).toEqual([
      0, 22, 65535, null, null, null, null, 80,
    ]);
    expect(parsePort("0", false)).toBeNull();
  });
  it("lists only the session's forwards, by local port", () => {
    const f = (id: string, ssh_id: string, local_port: number): PortForward => ({
      id, ssh_id, local_port, remote_host: "h", remote_port: 22, status: "active",
    });
    expect(forwardsOf([f("a", "s1", 9000), f("b", "s2", 1), f("c", "s1", 8000)], "s1").map((x) => x.id)).toEqual(["c", "a"]);
  });
});

import { describe, expect, it } from "vitest";
import {
  baseName,
  joinPath,
  MAX_EDIT_BYTES,
  notEditable,
  parentPath,
  planClipboardUploads,
  byFolderThenName,
  stemEnd,
  transferFraction,
  validName,
  type TransferState,
} from "./paths";
import { forwardFailureText, forwardsOf, parsePort, type PortForward } from "../screens/forwards";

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

describe("pasting the clipboard into a remote folder", () => {
  const entry = (name: string, isTemp = false, path = `/home/ada/${name}`) => ({ path, name, size: 3, isTemp });

  it("stages the user's own files, uploads a clipboard image as it is, and skips bad or repeated names", () => {
    expect(planClipboardUploads({ kind: "none" }, "/srv")).toEqual({ uploads: [], skipped: [], discard: [] });
    expect(planClipboardUploads({ kind: "image", entry: entry("clipboard-image-1.png", true, "/tmp/x/clipboard-image-1.png") }, "/srv/")).toEqual({
      uploads: [{ entry: entry("clipboard-image-1.png", true, "/tmp/x/clipboard-image-1.png"), remotePath: "/srv/clipboard-image-1.png", stage: false }],
      skipped: [],
      discard: [],
    });
    // A clipboard image nothing uploads is removed at once; the user's own files never are.
    const unusable = planClipboardUploads({ kind: "files", entries: [entry("..", true, "/tmp/x/img.png"), entry("..")] }, "/srv");
    expect(unusable.discard).toEqual(["/tmp/x/img.png"]);
    const files = [entry("a.txt"), entry("", false, "/data/b.log"), entry("a.txt", false, "/other/a.txt"), entry("..")];
    const plan = planClipboardUploads({ kind: "files", entries: files }, "/srv");
    expect(plan.uploads.map((u) => [u.remotePath, u.stage])).toEqual([["/srv/a.txt", true], ["/srv/b.log", true]]);
    expect(plan.skipped).toEqual(["a.txt", ".."]);
  });

  it("opens only files up to 1 MiB in the text editor", () => {
    expect(notEditable({ name: "notes.txt", isDirectory: false, size: MAX_EDIT_BYTES })).toBeNull();
    expect(notEditable({ name: "big.log", isDirectory: false, size: MAX_EDIT_BYTES + 1 })).toMatch(/larger than 1 MiB/);
    expect(notEditable({ name: "src", isDirectory: true, size: 0 })).toBe("src is a folder");
  });
});

describe("file names in a listing", () => {
  it("lists folders first, then names in natural order", () => {
    const entries = ["file-10", "file-2", "File-1", "b", "a10", "a9"].map((name) => ({ name, isDirectory: false }));
    entries.push({ name: "zeta", isDirectory: true }, { name: "dir-10", isDirectory: true }, { name: "dir-9", isDirectory: true });
    expect(entries.sort(byFolderThenName).map((e) => e.name)).toEqual([
      "dir-9", "dir-10", "zeta", "a9", "a10", "b", "File-1", "file-2", "file-10",
    ]);
  });

  it.each([
    ["report.tar.gz", false, 6],
    ["report.final.tar.gz", false, 6],
    [".config.yml", false, 7],
    ["notes.txt", false, 5],
    ["Makefile", false, 8],
    [".bashrc", false, 7],
    ["photos.2024", true, 11],
  ])("a rename of %s selects its first %i characters", (name, isDirectory, end) => {
    expect(stemEnd(name, isDirectory)).toBe(end);
  });
});

describe("a forward whose connections fail", () => {
  const f = { id: "f", ssh_id: "s", local_port: 8080, remote_host: "127.0.0.1", remote_port: 5432, status: "active" };
  it.each([
    ["channel_open_direct_tcpip failed: Connection refused", "Connections through it fail: the server could not reach 127.0.0.1:5432 (Connection refused)."],
    ["channel_open_direct_tcpip failed: Channel opening failure: channel 46 error (2) Connection refused", "Connections through it fail: the server could not reach 127.0.0.1:5432 (Connection refused)."],
    ["channel_open_direct_tcpip failed: Channel opening failure: channel 3 error (1) ", "Connections through it fail: the server could not reach 127.0.0.1:5432 (the server does not allow forwarding there)."],
    ["channel_open_direct_tcpip timed out", "Connections through it fail: the server did not reach 127.0.0.1:5432 in time."],
    ["Session not found: s", "Connections through it fail: its SSH session has ended. Reconnect the terminal."],
  ])("%s", (raw, words) => expect(forwardFailureText(f, raw)).toBe(words));
});

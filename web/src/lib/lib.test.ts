import { describe, expect, it, vi } from "vitest";
import { FlowControl } from "./flow";
import {
  creditsText,
  loggedOutText,
  signedOutText,
  errorText,
  formatBytes,
  isUnavailable,
  parseHostKeyChange,
  remoteExitCode,
  sshStatusText,
  utf8Bytes,
  vaultErrorText,
  passwordErrorOutlived,
  type SshStatus,
} from "./format";
import { asRecords, effectiveLogin, type Host } from "./hosts";
import { shortcutAction } from "./keys";
import { TabStore } from "./tabs";
import { decodeStreamMessage } from "../terminal/stream";
import { parseTerminalSettings, shortcutFrom } from "../screens/settings";

const change = {
  host: "127.0.0.1",
  port: 2222,
  expected: { alg: "ssh-ed25519", fingerprint: "SHA256:old", first_seen_ms: 1 },
  offered: { alg: "ssh-ed25519", fingerprint: "SHA256:new", first_seen_ms: 2 },
};

describe("error texts", () => {
  it("keeps the backend's words for every shape of rejection", () => {
    expect(errorText("Invalid password")).toBe("Invalid password");
    expect(errorText(new Error("boom"))).toBe("boom");
    expect(errorText({ message: "share failed", code: 3 })).toBe("share failed");
    expect(errorText({ code: 3 })).toBe('{"code":3}');
    expect(errorText(undefined)).toBe("Unknown error");
  });
  it("recognises a command without a body in this build", () => {
    expect(isUnavailable("command hosts_get_all is not available in this build")).toBe(true);
    expect(isUnavailable("Command hosts_x not found")).toBe(false);
  });
  it("puts the password policy codes into words and passes other texts through", () => {
    expect(vaultErrorText("PASSWORD_TOO_SHORT")).toMatch(/12 characters/);
    expect(vaultErrorText("PASSWORD_TOO_WEAK")).toMatch(/too easy/);
    expect(vaultErrorText("Invalid password")).toBe("Invalid password");
  });
});

// A new-password error goes while the person types what meets it, on every form that sets one.
describe("password errors outlived by what is typed", () => {
  const short = "Creating the vault: The password must be at least 12 characters long.";
  const shortNew = "The new password is too short: use at least 12 characters.";
  it.each([
    [short, "eleven-char", "", false],
    [short, "twelve-chars", "", true],
    [short, "ééééééééééé", "", false], // 11 characters in 22 bytes
    [short, "éééééééééééé", "", true],
    [shortNew, "Correct-Horse-9", "", true],
    ["The two passwords differ.", "Correct-Horse-9", "Correct-Horse", false],
    ["The two new passwords differ.", "Correct-Horse-9", "Correct-Horse-9", true],
    ["Creating the vault: This password is too easy to guess. Avoid repeated characters, sequences and common words.", "x", "x", false],
    ["", "Correct-Horse-9", "Correct-Horse-9", false],
  ])("%s / %s / %s -> %s", (shown, pw, again, gone) => expect(passwordErrorOutlived(shown, pw, again)).toBe(gone));
});

describe("host key change", () => {
  it("reads the report after the code, with text in front", () => {
    const got = parseHostKeyChange(`connect failed: HOST_KEY_CHANGED:${JSON.stringify(change)}`);
    expect(got?.expected.fingerprint).toBe("SHA256:old");
    expect(got?.offered.fingerprint).toBe("SHA256:new");
    // Passed back unchanged to ssh_trust_host_key.
    expect(got).toEqual(change);
  });
  it.each([
    ["no code", "Connection refused"],
    ["bad JSON", "HOST_KEY_CHANGED:{oops"],
    ["missing offered", `HOST_KEY_CHANGED:${JSON.stringify({ ...change, offered: undefined })}`],
  ])("refuses %s", (_n, text) => expect(parseHostKeyChange(text)).toBeNull());
});

describe("ssh status", () => {
  const s = (p: Partial<SshStatus>): SshStatus => ({
    sessionId: "t",
    status: "connecting",
    attempt: null,
    nextRetryMs: null,
    reason: null,
    phase: null,
    ...p,
  });
  it.each<[Partial<SshStatus>, string]>([
    [{ status: "connecting", phase: "tcp_handshake" }, "Connecting…"],
    [{ status: "connecting", phase: "open_shell" }, "Opening shell…"],
    [{ status: "connected" }, "Connected"],
    [{ status: "connected", attempt: 2 }, "Reconnected"],
    [{ status: "reconnecting", attempt: 0, nextRetryMs: 2000, reason: "channel closed" }, "Connection lost (channel closed). Reconnecting in 2 s…"],
    [{ status: "reconnecting", attempt: 1, nextRetryMs: 1500 }, "Connection lost. Reconnecting in 2 s…"],
    [{ status: "error", reason: "Authentication failed" }, "Error: Authentication failed"],
    [{ status: "disconnected", reason: "remote exit status:0" }, "Disconnected: remote exit status:0"],
  ])("%j", (p, text) => expect(sshStatusText(s(p))).toBe(text));
  it("reads the remote exit code", () => {
    expect(remoteExitCode("remote exit status:127")).toBe(127);
    expect(remoteExitCode("remote exit status:x")).toBeNull();
    expect(remoteExitCode(null)).toBeNull();
  });
});

describe("formatting", () => {
  it("sizes", () => {
    expect([0, 1023, 1024, 1536, 10 * 1024 * 1024, 5e12].map(formatBytes)).toEqual([
      "0 B", "1023 B", "1.0 KiB", "1.5 KiB", "10 MiB", "4.5 TiB",
    ]);
  });
  it("sends typed text as UTF-8 bytes", () => {
    expect(utf8Bytes("é\r")).toEqual([0xc3, 0xa9, 13]);
  });
});

describe("tab store", () => {
  const mk = () => {
    const t = new TabStore({ id: "home", title: "Hosts", kind: "home", closable: false });
    for (const id of ["a", "b", "c"]) t.add({ id, title: id, kind: "local", closable: true });
    return t;
  };
  it("activates new tabs and hands over to the right neighbour on close, else the left", () => {
    const t = mk();
    expect(t.active).toBe("c");
    t.select("b");
    t.close("b");
    expect(t.active).toBe("c");
    t.close("c");
    expect(t.active).toBe("a");
    t.select("home");
    t.close("a");
    expect(t.active).toBe("home");
    expect(t.close("home")).toBe(false);
    expect(t.tabs.map((x) => x.id)).toEqual(["home"]);
  });
  it("cycles with wrap-around and selects by position", () => {
    const t = mk();
    t.cycle(1);
    expect(t.active).toBe("home");
    t.cycle(-1);
    expect(t.active).toBe("c");
    t.selectIndex(1);
    expect(t.active).toBe("a");
    t.selectIndex(99);
    expect(t.active).toBe("a");
  });
  it("notifies on change only", () => {
    const t = mk();
    const l = vi.fn();
    t.subscribe(l);
    t.select("c");
    t.rename("c", "c");
    expect(l).not.toHaveBeenCalled();
    t.rename("c", "shell");
    expect(l).toHaveBeenCalledTimes(1);
    expect(() => t.add({ id: "a", title: "", kind: "local", closable: true })).toThrow();
  });
});

describe("flow control", () => {
  it("pauses once above the high mark, resumes once below the low mark, and never stays paused", () => {
    const calls: boolean[] = [];
    const f = new FlowControl((p) => calls.push(p), 100, 20);
    f.queued(60);
    f.queued(60);
    f.queued(60);
    expect(calls).toEqual([true]);
    f.drained(100);
    expect(calls).toEqual([true]);
    f.drained(70);
    expect(calls).toEqual([true, false]);
    f.queued(200);
    f.dispose();
    expect(calls).toEqual([true, false, true, false]);
    f.drained(1000);
    expect(f.backlog).toBe(0);
  });
});

describe("hosts", () => {
  const host = (id: string, label: string, extra: Partial<Host> = {}): Host => ({
    id, label, address: `${id}.example`, port: 22, tags: [],
    sshConfig: { port: 22, username: "root" }, createdAt: 0, updatedAt: 0, ...extra,
  });
  it("fills the login from the identity only where the host has none", () => {
    const ids = [{ id: "i", label: "", username: "deploy", password: "pw", privateKey: "KEY", createdAt: 0, updatedAt: 0 }];
    const h1 = host("x", "x", { identityId: "i", sshConfig: { port: 22, username: "", password: "own" } });
    expect(effectiveLogin(h1, ids)).toEqual({ username: "deploy", password: "own", privateKey: "KEY", passphrase: null });
  });
  it("accepts records or JSON text of records", () => {
    expect(asRecords<{ a: number }>('[{"a":1}]')).toEqual([{ a: 1 }]);
    expect(asRecords<{ a: number }>(['{"a":2}', { a: 3 }])).toEqual([{ a: 2 }, { a: 3 }]);
    expect(asRecords(null)).toEqual([]);
  });
});

describe("stream messages", () => {
  it("decodes channel text, channel objects and the ready event's bare id", () => {
    expect(decodeStreamMessage('{"event":"pty_data","sessionId":"s","data":"hi"}')).toEqual({ event: "pty_data", sessionId: "s", data: "hi" });
    expect(decodeStreamMessage({ event: "pty_exit", sessionId: "s", code: 0 })?.event).toBe("pty_exit");
    expect(decodeStreamMessage("s1", "ssh_shell_ready")).toEqual({ event: "ssh_shell_ready", sessionId: "s1" });
    expect(decodeStreamMessage("not json")).toBeNull();
    expect(decodeStreamMessage({ sessionId: 3 })).toBeNull();
  });
});

describe("keyboard shortcuts", () => {
  it.each<[boolean, boolean, string, string | null]>([
    [true, false, "Tab", "next"],
    [true, true, "Tab", "prev"],
    [true, true, "T", "new-local"],
    [true, true, "W", "close"],
    [true, false, "3", "select-3"],
    [true, false, "k", "palette"],
    [true, true, "K", "palette-any"],
    [true, false, "c", null],
    [true, true, "C", null],
    [false, false, "t", null],
  ])("ctrl=%s shift=%s %s", (ctrl, shift, key, a) => expect(shortcutAction({ ctrl, shift, key })).toBe(a));
});

describe("settings", () => {
  it("falls back to defaults on missing or damaged values", () => {
    expect(parseTerminalSettings(undefined)).toEqual({ fontFamily: "monospace", fontSize: 14 });
    expect(parseTerminalSettings("{bad")).toEqual({ fontFamily: "monospace", fontSize: 14 });
    expect(parseTerminalSettings('{"fontFamily":"Hack","fontSize":200}')).toEqual({ fontFamily: "Hack", fontSize: 14 });
    expect(shortcutFrom('{"toggle-window":""}')).toBe("");
    expect(shortcutFrom(undefined)).toBe("Ctrl+Shift+Space");
  });
});

describe("account texts", () => {
  it("shows credits only with a balance and a membership type", () => {
    expect(creditsText({ credits: 1500, membershipType: "plus" })).toBe("1,500 credits · plus membership");
    expect(creditsText({ credits: 1, membershipType: "free" })).toBe("1 credit · free membership");
    expect(creditsText({ credits: 0, membershipType: "free" })).toBe("0 credits · free membership");
    for (const c of [null, { credits: null, membershipType: "plus" }, { credits: 5, membershipType: "" }, { credits: 5, membershipType: null }])
      expect(creditsText(c)).toBeNull();
  });

  it("tells an expired session from a sign-out", () => {
    expect(loggedOutText({ reason: "session_expired" })).toMatch(/session has expired/);
    for (const p of [{ reason: "user" }, null, "session_expired", {}]) expect(loggedOutText(p)).toBe("Signed out");
  });

  it("says which changes a sign-out left unsent, of every kind", () => {
    const cases: [Parameters<typeof signedOutText>[0], string][] = [
      [null, "Signed out"],
      [{ hosts: 0, groups: 0, identities: 0, snippets: 0, notes: 0 }, "Signed out"],
      [{ hosts: 1 }, "Signed out. Not sent: 1 host change. It stays on this device and goes out after you sign in again."],
      [
        { hosts: 2, groups: 1, identities: 0, snippets: 3, notes: 1 },
        "Signed out. Not sent: 2 host changes, 1 group change, 3 snippet changes, 1 note change. They stay on this device and go out after you sign in again.",
      ],
      [{ identities: 1 }, "Signed out. Not sent: 1 identity change. It stays on this device and goes out after you sign in again."],
    ];
    for (const [payload, text] of cases) expect(signedOutText(payload)).toBe(text);
  });
});

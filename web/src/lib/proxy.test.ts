import { describe, expect, it } from "vitest";
import { byteText, egressText, exitHostFailure, modeText, vpnConfig, type VpnStatusView } from "./proxy";

const base: VpnStatusView = {
  state: "running",
  mode: "proxyOnly",
  listenAddr: "127.0.0.1:41080",
  egressType: "ssh",
  egressHostId: "h1",
  egressLabel: "exit",
  egressState: { kind: "connected" },
  activeConnections: 0,
  bytesUp: 0,
  bytesDown: 0,
  authEnabled: false,
  systemProxyApplied: false,
  lastError: null,
};

describe("proxy status in words", () => {
  it("names the exit state with the next try of a reconnect", () => {
    const cases: [VpnStatusView["egressState"], string][] = [
      [{ kind: "direct" }, "Direct: connections leave from this computer"],
      [{ kind: "connected" }, "Connected through exit"],
      [{ kind: "reconnecting", attempt: 0 }, "Reconnecting to exit: next try in 1 s (attempt 1)"],
      [{ kind: "reconnecting", attempt: 4 }, "Reconnecting to exit: next try in 16 s (attempt 5)"],
      [{ kind: "reconnecting", attempt: 9 }, "Reconnecting to exit: next try in 30 s (attempt 10)"],
      [{ kind: "failed", error: "VPN egress connect to a:22 failed: x" }, "Connection to exit failed: VPN egress connect to a:22 failed: x"],
      [
        { kind: "failed", error: "failed to lookup address information: Name or service not known" },
        "Connection to exit failed: The host name could not be found. Check the address and your network connection.",
      ],
      [
        {
          kind: "hostKeyChanged",
          change: { host: "a", port: 22, expected: { alg: "ssh-ed25519", fingerprint: "SHA256:old" }, offered: { alg: "ssh-ed25519", fingerprint: "SHA256:new" } },
        },
        "Refused: the host key of a:22 changed (expected SHA256:old, offered SHA256:new). Review the key, then start again.",
      ],
    ];
    for (const [egressState, want] of cases) expect(egressText({ ...base, egressState })).toBe(want);
  });

  it("writes byte counts", () => {
    expect([0, 1023, 1024, 5000, 3 * 1024 * 1024 * 1024].map(byteText)).toEqual(["0 B", "1023 B", "1.0 KiB", "4.9 KiB", "3.0 GiB"]);
  });
});

describe("vpn form", () => {
  const form = {
    listenHost: "",
    port: "",
    username: "",
    password: "",
    ruleUrl: "  ",
    tunDnsMode: "",
    tunDnsServer: "",
    tunMaxSessions: "",
  };
  const direct = { type: "direct" };

  it("fills the defaults and leaves a blank ruleset out", () => {
    expect(vpnConfig(form, direct)).toEqual({
      listenHost: "127.0.0.1",
      port: 41080,
      auth: null,
      egress: direct,
      tunDnsMode: "virtual",
      tunDnsServer: "8.8.8.8",
      tunMaxSessions: 2000,
    });
  });

  it("keeps what the user typed", () => {
    const c = vpnConfig(
      { ...form, listenHost: "0.0.0.0", port: "0", username: "u", password: "", ruleUrl: " https://r/x ", tunDnsMode: "overTcp", tunDnsServer: "1.1.1.1", tunMaxSessions: "10" },
      direct,
    );
    expect(c).toMatchObject({ listenHost: "0.0.0.0", port: 0, auth: { username: "u", password: "" }, ruleUrl: "https://r/x", tunDnsMode: "overTcp", tunDnsServer: "1.1.1.1", tunMaxSessions: 10 });
    expect(vpnConfig({ ...form, port: "70000", tunMaxSessions: "x" }, direct)).toMatchObject({ port: 41080, tunMaxSessions: 2000 });
  });

  it("names the modes", () => {
    expect(modeText("tun")).toBe("Full VPN");
    expect(modeText("systemProxy")).toBe("System proxy");
    expect(modeText("proxyOnly")).toBe("Proxy only");
  });
});

describe("a start the exit host refused", () => {
  it.each([
    ["VPN egress password auth failed", "The exit host jump refused the password stored for it. Open jump in the host list, correct its login and start again."],
    ["VPN egress key auth failed", "The exit host jump refused the key stored for it. Open jump in the host list, correct its login and start again."],
    ["VPN egress: no auth credentials available", "No password or key is stored for the exit host jump. Add one to the host and start again."],
    [
      "VPN egress failed to parse private key: bad base64",
      "The key stored for the exit host jump could not be read. Open jump in the host list, correct its login and start again.",
    ],
    [
      "VPN egress SSH handshake to 127.0.0.1:2222 failed: Connection refused",
      "The exit host jump could not be reached: The connection was refused. Check that the server is running and that the port is right.",
    ],
    ["bind 127.0.0.1:1080: Address already in use (os error 98)", ""],
  ])("%s", (raw, text) => expect(exitHostFailure(raw, "jump")).toBe(text));
});

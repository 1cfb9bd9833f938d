// The VPN status record as the backend sends it, and its pieces in words.
import { inWords } from "./errors";

export interface HostKeyChangeView {
  host: string;
  port: number;
  expected: { alg: string; fingerprint: string };
  offered: { alg: string; fingerprint: string };
}

export interface EgressStateView {
  kind: "direct" | "connected" | "reconnecting" | "failed" | "hostKeyChanged";
  attempt?: number;
  error?: string;
  change?: HostKeyChangeView;
}

export interface VpnStatusView {
  state: "stopped" | "running" | "error";
  mode: string;
  listenAddr: string | null;
  egressType: string;
  egressHostId: string | null;
  egressLabel: string | null;
  egressState: EgressStateView;
  activeConnections: number;
  bytesUp: number;
  bytesDown: number;
  authEnabled: boolean;
  systemProxyApplied: boolean;
  lastError: string | null;
}

/** The back-off wait of a reconnect attempt, as the supervisor takes it: 1, 2, 4, 8, 16, then 30 s. */
export function nextTrySeconds(attempt: number): number {
  return attempt >= 5 ? 30 : Math.min(30, 2 ** attempt);
}

export function egressText(s: VpnStatusView): string {
  const e = s.egressState;
  const exit = s.egressLabel ?? "the exit host";
  switch (e.kind) {
    case "direct":
      return "Direct: connections leave from this computer";
    case "connected":
      return `Connected through ${exit}`;
    case "reconnecting":
      return `Reconnecting to ${exit}: next try in ${nextTrySeconds(e.attempt ?? 0)} s (attempt ${(e.attempt ?? 0) + 1})`;
    case "failed":
      return `Connection to ${exit} failed: ${e.error ? inWords(e.error) : "unknown error"}`;
    case "hostKeyChanged":
      return e.change
        ? `Refused: the host key of ${e.change.host}:${e.change.port} changed (expected ${e.change.expected.fingerprint}, offered ${e.change.offered.fingerprint}). Review the key, then start again.`
        : `Refused: the host key of ${exit} changed`;
  }
}

export function byteText(n: number): string {
  if (n < 1024) return `${n} B`;
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(1)} ${units[i]}`;
}

export type VpnMode = "proxyOnly" | "systemProxy" | "tun";

export const VPN_MODES: [VpnMode, string][] = [
  ["proxyOnly", "Proxy only"],
  ["systemProxy", "System proxy (points the desktop's proxy settings here)"],
  ["tun", "Full VPN (all traffic; asks for administrator consent)"],
];

export function modeText(mode: string): string {
  switch (mode) {
    case "systemProxy":
      return "System proxy";
    case "tun":
      return "Full VPN";
    default:
      return "Proxy only";
  }
}

/** What the VPN form holds, as typed. */
export interface VpnForm {
  listenHost: string;
  port: string;
  username: string;
  password: string;
  ruleUrl: string;
  tunDnsMode: string;
  tunDnsServer: string;
  tunMaxSessions: string;
}

/** The vpn_start config from the form: the defaults the backend expects for what is left empty. */
export function vpnConfig(f: VpnForm, egress: Record<string, unknown>): Record<string, unknown> {
  const port = /^\d+$/.test(f.port.trim()) && Number(f.port.trim()) <= 65535 ? Number(f.port.trim()) : 41080;
  const sessions = /^\d+$/.test(f.tunMaxSessions.trim()) ? Number(f.tunMaxSessions.trim()) : 2000;
  const config: Record<string, unknown> = {
    listenHost: f.listenHost.trim() || "127.0.0.1",
    port,
    auth: f.username ? { username: f.username, password: f.password } : null,
    egress,
    tunDnsMode: f.tunDnsMode || "virtual",
    tunDnsServer: f.tunDnsServer.trim() || "8.8.8.8",
    tunMaxSessions: sessions,
  };
  const rule = f.ruleUrl.trim();
  if (rule) config.ruleUrl = rule;
  return config;
}

/** A start refused by the exit host, in words naming it and what to do; "" for other failures. */
export function exitHostFailure(raw: string, label: string): string {
  const edit = `Open ${label} in the host list, correct its login and start again.`;
  if (raw.startsWith("VPN egress password auth failed"))
    return `The exit host ${label} refused the password stored for it. ${edit}`;
  if (raw.startsWith("VPN egress key auth failed")) return `The exit host ${label} refused the key stored for it. ${edit}`;
  if (raw.startsWith("VPN egress: no auth credentials available"))
    return `No password or key is stored for the exit host ${label}. Add one to the host and start again.`;
  if (raw.startsWith("VPN egress failed to parse private key") || raw.startsWith("VPN egress failed to read key file"))
    return `The key stored for the exit host ${label} could not be read. ${edit}`;
  const dial = /^VPN egress SSH handshake to \S+ failed: (.*)$/s.exec(raw);
  if (dial) return `The exit host ${label} could not be reached: ${inWords(dial[1])}`;
  return "";
}

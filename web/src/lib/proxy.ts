// The VPN status record as the backend sends it, and its pieces in words.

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
      return `Connection to ${exit} failed: ${e.error ?? "unknown error"}`;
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

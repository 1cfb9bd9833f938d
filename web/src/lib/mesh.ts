// The mesh screen's words: the state line, an enable failure as the user reads it, a peer's
// path and a ping result. Pure functions.
import { inWords } from "./errors";
import { counted, errorText } from "./format";

export type MeshStateValue =
  | { state: "disabled" }
  | { state: "starting" }
  | { state: "running"; tailnet_ip: string; magic_dns: string | null; node_id: string | null }
  | { state: "failed"; reason: string };

export interface MeshStatus {
  enabled: boolean;
  tailnetIp: string | null;
  acceptingIncoming: boolean;
  state: MeshStateValue;
  serving: boolean;
  localGitMissing: boolean;
}

export interface MeshDevice {
  id: string;
  name: string;
  tailnet_ip: string;
  tailnet_ip_v6: string | null;
  platform: string;
  client_version: string;
  registered_at: number;
  last_seen: number;
  online: boolean;
  pubkey_sha256: string | null;
}

export interface MeshPeer {
  tailnetIp: string | null;
  hostname: string | null;
  online: boolean;
  method: string | null;
  directAddressFamily: string | null;
  relayRegion: string | null;
  lastHandshakeMs: number;
}

export interface PairingNotice {
  fingerprint: string;
  pairingCode: string;
}

/** The service's own web origin, for pages of the account when the session names none. */
export const DEFAULT_WEB_ORIGIN = "https://api.kestrune.example";

/** The account's mesh devices page: on the session's API origin when it is https, else on the
 * default web origin. */
export function meshDevicesUrl(apiOrigin: string | null | undefined): string {
  return `${apiOrigin?.startsWith("https://") ? apiOrigin : DEFAULT_WEB_ORIGIN}/mesh/devices`;
}

export function meshStateText(s: MeshStatus): string {
  switch (s.state.state) {
    case "disabled":
      return "The mesh is off.";
    case "starting":
      return "Starting the mesh…";
    case "running":
      return `The mesh is on. This device's mesh address is ${s.state.tailnet_ip}.`;
    case "failed":
      return `The mesh stopped: ${inWords(s.state.reason)}`;
  }
}

const REFUSED = "Mesh enrollment rejected or canceled";
const TIMED_OUT = "Browser enrollment canceled or timed out";

/** What the user reads when switching the mesh on failed; the backend's text stays in the log. */
const CANCELLATION_PENDING = "Previous Mesh enrollment cancellation is pending; retry after it is acknowledged";

export function enableErrorText(e: unknown): string {
  const text = errorText(e);
  if (text.endsWith(REFUSED)) return "This device was not approved in the browser.";
  if (text.endsWith(TIMED_OUT)) return "The approval in the browser did not finish in time.";
  if (text.endsWith(CANCELLATION_PENDING))
    return (
      "The cancellation of this device's earlier enrolment has not reached the service yet, so switching on waits for it. " +
      "Try again in a moment: after three tries, or ten minutes, the mesh switches on anyway and the cancellation is sent again later."
    );
  return `Switching the mesh on: ${inWords(text)}`;
}

/** Said when switching on went ahead while cancellations of earlier enrolments are still queued. */
export function queuedCancellationsText(count: number): string {
  const n = counted(count, "cancellation of an earlier enrolment", "cancellations of earlier enrolments");
  return `${n} could not be sent yet: ${count === 1 ? "it stays" : "they stay"} queued and ${count === 1 ? "is" : "are"} sent again later.`;
}

/** Whether a listed device is this one: the service lists it by this device's key fingerprint. */
export function isThisDevice(d: MeshDevice, ownFingerprint: string | null): boolean {
  return !!ownFingerprint && !!d.pubkey_sha256 && d.pubkey_sha256 === ownFingerprint;
}

/** Whether a listed device is on the mesh now: this one is while its mesh runs, whatever the
 * service last saw; the others as the service says. */
export function deviceOnline(d: MeshDevice, self: boolean, meshRunning: boolean): boolean {
  return self ? meshRunning : d.online;
}

/** This device first, then the others in the service's order. */
export function devicesForList(list: MeshDevice[], ownFingerprint: string | null): MeshDevice[] {
  const own = list.filter((d) => isThisDevice(d, ownFingerprint));
  return [...own, ...list.filter((d) => !isThisDevice(d, ownFingerprint))];
}

export function peerPathText(p: MeshPeer): string {
  if (p.method === "direct") return p.directAddressFamily ? `direct (${p.directAddressFamily})` : "direct";
  if (p.method === "derp") return p.relayRegion ? `relayed via ${p.relayRegion}` : "relayed";
  return p.online ? "connecting" : "offline";
}

export function pingText(r: { latencyMs: number | null; error: string | null }): string {
  if (r.error) return `No answer: ${inWords(r.error)}`;
  if (r.latencyMs === null) return "No answer";
  return `${r.latencyMs.toFixed(1)} ms`;
}

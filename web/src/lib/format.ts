// Pure helpers that turn backend replies into words for people.
import { inWords } from "./errors";

/** A count with its noun, one or many: "1 host", "3 hosts" (`many` when the plural is not one + "s"). */
export function counted(n: number, one: string, many = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}

/** The text of whatever a command rejected with: the backend's error text, unchanged. */
export function errorText(e: unknown): string {
  if (e === null || e === undefined) return "Unknown error";
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (typeof e === "object") {
    const o = e as Record<string, unknown>;
    for (const k of ["message", "error", "reason"]) {
      if (typeof o[k] === "string" && o[k]) return o[k] as string;
    }
    try {
      return JSON.stringify(e);
    } catch {
      return String(e);
    }
  }
  return String(e);
}

/** True when the backend says a command has no body in this build. */
export function isUnavailable(text: string): boolean {
  return /^command \S+ is not available in this build$/.test(text);
}

const PASSWORD_TEXTS: Record<string, string> = {
  PASSWORD_TOO_SHORT: "The password must be at least 12 characters long.",
  PASSWORD_TOO_WEAK:
    "This password is too easy to guess. Avoid repeated characters, sequences and common words.",
};

/** Whether a new-password error shown no longer holds for what is typed now: the length once
 * the password has 12 characters (code points, as the vault counts them), a mismatch once the
 * two agree. A weak password is the vault's to judge again. */
export function passwordErrorOutlived(shown: string, password: string, repeated: string): boolean {
  if (shown.includes("at least 12 characters")) return [...password].length >= 12;
  if (shown.endsWith("passwords differ.")) return password === repeated;
  return false;
}

/** Vault password-policy codes in words; any other text is returned as it is. */
export function vaultErrorText(text: string): string {
  return PASSWORD_TEXTS[text.trim()] ?? text;
}

export interface HostKeyRecord {
  alg: string;
  fingerprint: string;
  first_seen_ms: number;
}

export interface HostKeyChange {
  host: string;
  port: number;
  host_key_identity?: string | null;
  expected: HostKeyRecord;
  offered: HostKeyRecord;
}

const HOST_KEY_CODE = "HOST_KEY_CHANGED:";

/** The changed-key report carried in an error text, or null when the text holds none. */
export function parseHostKeyChange(text: string): HostKeyChange | null {
  const at = text.indexOf(HOST_KEY_CODE);
  if (at < 0) return null;
  try {
    const v = JSON.parse(text.slice(at + HOST_KEY_CODE.length)) as HostKeyChange;
    const ok = (r: HostKeyRecord | undefined) =>
      !!r && typeof r.alg === "string" && typeof r.fingerprint === "string" && typeof r.first_seen_ms === "number";
    if (typeof v?.host !== "string" || typeof v.port !== "number" || !ok(v.expected) || !ok(v.offered)) return null;
    return v;
  } catch {
    return null;
  }
}

export interface SshStatus {
  sessionId: string;
  status: "connecting" | "connected" | "reconnecting" | "disconnected" | "error";
  attempt: number | null;
  nextRetryMs: number | null;
  reason: string | null;
  phase: string | null;
}

/** One line describing an "ssh_status" event. */
export function sshStatusText(s: SshStatus): string {
  switch (s.status) {
    case "connecting":
      return s.phase === "open_shell" ? "Opening shell…" : "Connecting…";
    case "connected":
      return (s.attempt ?? 0) > 0 ? "Reconnected" : "Connected";
    case "reconnecting": {
      const secs = Math.max(0, Math.ceil((s.nextRetryMs ?? 0) / 1000));
      const why = s.reason ? ` (${s.reason})` : "";
      return `Connection lost${why}. Reconnecting in ${secs} s…`;
    }
    case "disconnected":
      return s.reason ? `Disconnected: ${s.reason}` : "Disconnected";
    case "error":
      return s.reason ? `Error: ${s.reason}` : "Error";
  }
  return String((s as { status: unknown }).status);
}

/** The exit code of a "disconnected" reason "remote exit status:N", or null. */
export function remoteExitCode(reason: string | null): number | null {
  const m = /^remote exit status:(-?\d+)$/.exec(reason ?? "");
  return m ? Number(m[1]) : null;
}

export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 0) return "";
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${v} B` : `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

/** UTF-8 bytes of typed text as the JSON number list that *_write commands take. */
export function utf8Bytes(s: string): number[] {
  return Array.from(new TextEncoder().encode(s));
}

export interface CreditsInfo {
  credits: number | null;
  membershipType: string | null;
}

/** The credit line of the account screen, or null while no usable values are known. */
export function creditsText(c: CreditsInfo | null | undefined): string | null {
  if (!c || typeof c.credits !== "number" || !c.membershipType) return null;
  const n = c.credits.toLocaleString("en-US");
  return `${n} ${c.credits === 1 ? "credit" : "credits"} · ${c.membershipType} membership`;
}

/** What the page says when the backend signs the user out ("auth:loggedOut"). */
/** What the screens say once the service ended the session (also after a restart). */
export const SESSION_ENDED =
  "Your session has expired. Sign in again to continue: your hosts come back from the cloud, and the changes this device had not yet synced are kept here and sent then.";

export function loggedOutText(payload: unknown): string {
  const reason = payload && typeof payload === "object" ? (payload as { reason?: unknown }).reason : null;
  return reason === "session_expired" ? SESSION_ENDED : "Signed out";
}

/** What a sign-out's push left on this device, by kind ("sync:signOutUnsent"). */
export interface UnsentAtSignOut {
  hosts?: number;
  groups?: number;
  identities?: number;
  snippets?: number;
  notes?: number;
}

const UNSENT_KINDS: [keyof UnsentAtSignOut, string][] = [
  ["hosts", "host"],
  ["groups", "group"],
  ["identities", "identity"],
  ["snippets", "snippet"],
  ["notes", "note"],
];

/** A sign-out, with the changes it could not send (they wait on this device). */
export function signedOutText(unsent: UnsentAtSignOut | null): string {
  const parts: string[] = [];
  let total = 0;
  for (const [key, name] of UNSENT_KINDS) {
    const n = unsent?.[key];
    if (typeof n !== "number" || !(n > 0)) continue;
    total += n;
    parts.push(`${n} ${name} change${n === 1 ? "" : "s"}`);
  }
  if (total === 0) return "Signed out";
  const one = total === 1;
  return `Signed out. Not sent: ${parts.join(", ")}. ${one ? "It stays" : "They stay"} on this device and ${one ? "goes" : "go"} out after you sign in again.`;
}

/** A failed SSH login or dial in words, with what the page should offer next. */
export interface SshFailure {
  text: string;
  /** The login was refused: ask for the password again. */
  authFailed: boolean;
  /** The methods the server offered, when it said. */
  methods: string[];
}

const AUTH_REFUSED = /^(?:SFTP )?(?:Key|Password|key|password) auth failed: (?:result=)?Failure \{ remaining_methods: \[([^\]]*)\]/;
const DIAL_FAILED = /^(?:SSH connect to|SSH handshake(?: \(via [^)]*\))? to) (\S+) failed: (.*)$/s;

/** The lower-case OS text of a dial failure, without its error number. */
function osWords(detail: string): string {
  const t = detail.replace(/\s*\(os error \d+\)\s*$/, "").trim();
  return t ? t[0].toLowerCase() + t.slice(1) : t;
}

/** An SSH failure text from the backend in words for `user@host`; null when it is not one we know. */
export function sshFailureText(reason: string, user: string, host: string): SshFailure | null {
  const auth = AUTH_REFUSED.exec(reason);
  if (auth) {
    const methods = auth[1].split(",").map((m) => m.trim()).filter(Boolean);
    const offered = methods.length ? ` The server accepts: ${methods.join(", ")}.` : "";
    return { text: `Wrong password or key for ${user}@${host}.${offered}`, authFailed: true, methods };
  }
  if (reason === "No authentication method provided")
    return { text: `No password or key is set for ${user}@${host}.`, authFailed: true, methods: [] };
  const dial = DIAL_FAILED.exec(reason);
  if (dial) return { text: `Could not connect to ${dial[1]}: ${osWords(dial[2])}`, authFailed: false, methods: [] };
  const sftpDial = /^SFTP TCP\/SSH connect failed: (.*)$/s.exec(reason);
  if (sftpDial) return { text: `Could not connect to ${host}: ${osWords(sftpDial[1])}`, authFailed: false, methods: [] };
  return null;
}

/** A backend text in words where it is a known raw one; otherwise the text itself. */
export function plainText(raw: string): string {
  return inWords(raw);
}

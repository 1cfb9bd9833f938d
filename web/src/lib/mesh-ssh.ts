// The mesh SSH server of this device in words: whether it accepts connections, and how long a
// session into this device has been connected.

export interface MeshSshSession {
  id: number;
  peer: string;
  user: string;
  fingerprint: string | null;
  connectedAt: number;
}

export interface MeshSshSessions {
  acceptingIncoming: boolean;
  listening: string | null;
  listenerDied: boolean;
  sessions: MeshSshSession[];
}

export interface MeshSshIdentity {
  fingerprint: string;
  publicKey: string;
}

export function listeningText(s: MeshSshSessions): string {
  if (s.listenerDied) return `The SSH server on ${s.listening ?? "loopback"} stopped accepting connections. Turn incoming connections off and on again.`;
  if (s.listening) return `Accepting connections from your other devices (server on ${s.listening}).`;
  return "Not accepting connections from your other devices.";
}

/** "just now", "5 min", "2 h 3 min", "3 days" since `since` (ms since 1970). */
export function connectedForText(since: number, now: number): string {
  const s = Math.max(0, Math.floor((now - since) / 1000));
  if (s < 60) return "just now";
  const min = Math.floor(s / 60);
  if (min < 60) return `${min} min`;
  const hours = Math.floor(min / 60);
  if (hours < 48) return min % 60 ? `${hours} h ${min % 60} min` : `${hours} h`;
  return `${Math.floor(hours / 24)} days`;
}

/** Who a session is, for its row and for the end button's confirmation. */
export function sessionLabel(s: MeshSshSession): string {
  return `${s.user || "?"} from ${s.peer}`;
}

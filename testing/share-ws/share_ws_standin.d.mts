// What the interface's tests use of the share-service stand-in.
import type { SocketLike } from "../../web/src/terminal/share-publisher";

export interface StandinEvent {
  ev: "open" | "frame" | "close" | "revoked";
  share: string;
  pt?: string | null;
  frame?: Record<string, unknown>;
}

export interface PublisherConnection {
  share: string;
  pt: string | null;
  frames: Record<string, unknown>[];
  /** The frames' texts as they arrived. */
  raw: string[];
  closed: boolean;
}

export function makeTestCa(names?: string[]): { caPem: string; certPem: string; keyPem: string };
/** A browser-shaped WebSocket that trusts the given CA. */
export function connectSocket(url: string, caPem: string): SocketLike;

export class ShareWsStandin {
  static start(opts: { certPem: string; keyPem: string; host?: string; port?: number }): Promise<ShareWsStandin>;
  port: number;
  connections: PublisherConnection[];
  base(host?: string): string;
  on(l: (e: StandinEvent) => void): () => void;
  current(share: string): PublisherConnection | null;
  send(share: string, obj: unknown): boolean;
  join(share: string): boolean;
  leave(share: string): boolean;
  input(share: string, d: unknown): boolean;
  requestSnapshot(share: string): boolean;
  revoke(share: string): boolean;
  drop(share: string): boolean;
  waitFor(pred: (e: StandinEvent) => boolean, ms?: number): Promise<StandinEvent>;
  close(): Promise<void>;
}

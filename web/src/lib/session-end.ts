// When the service ends the session the app closes every SSH connection itself ("client
// disconnect"); what those connections then say names the expiry as the cause. The expiry's
// event may come just before or just after the closes.
let expiredAt = 0;

export const CUT_AT_SESSION_END = "Disconnected: your session with the service expired. Sign in again, then press Reconnect.";

export function noteSessionExpired(now = Date.now()): void {
  expiredAt = now;
}

/** Whether a connection closed for `reason` was closed for the session's end. */
export function cutAtSessionEnd(reason: string, now = Date.now()): boolean {
  return reason === "client disconnect" && now - expiredAt < 30_000;
}

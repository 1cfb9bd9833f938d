import { describe, expect, it } from "vitest";
import { syncBadge, syncTime, type SyncState } from "./sync";

const base: SyncState = {
  enabled: true,
  syncing: false,
  last_pull_at: null,
  last_push_at: null,
  pending_count: 0,
  pending_settings_push: false,
  error: null,
};

describe("sync badge", () => {
  it.each([
    [{}, ""],
    [{ syncing: true, error: "Server error: HTTP 500 shape:non_json" }, "syncing"],
    [{ error: "Server error: HTTP 500 shape:non_json" }, "error"],
    // A deferral waits for local changes; it is not a failure.
    [{ error: "Invalid request: 2 pending host(s), pull deferred", pending_count: 2 }, "2 pending"],
    [{ pending_count: 3 }, "3 pending"],
  ] as [Partial<SyncState>, string][])("%j -> %s", (patch, badge) => {
    expect(syncBadge({ ...base, ...patch })).toBe(badge);
  });
});

describe("sync time", () => {
  it("reads never, just now and minutes", () => {
    const now = 1_700_000_000_000;
    expect(syncTime(null, now)).toBe("never");
    expect(syncTime(now / 1000 - 5, now)).toBe("just now");
    expect(syncTime(now / 1000 - 300, now)).toBe("5 min ago");
  });
});

import { describe, expect, it } from "vitest";
import {
  automaticProblem,
  keptHereText,
  pressOutlived,
  pullProblemText,
  refusedText,
  removedText,
  settled,
  syncBadge,
  syncProblemText,
  syncTime,
  unsentText,
  type SyncState,
} from "./sync";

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
    // Every automatic cycle failing shows, although the last manual step went well.
    [{ pending_count: 1000, automatic: { on: true, last_run_at: 1, error: "Server error: HTTP 503 shape:json_object" } }, "error"],
    [{ pending_count: 2, automatic: { on: true, last_run_at: 1, error: "Invalid request: Pending entity edits, pull deferred" } }, "2 pending"],
    [{ automatic: { on: true, last_run_at: 1, error: "Database error: file is not a database" } }, ""],
    // A pull that went through after the failed cycle (a "Sync now") settles it.
    [{ last_pull_at: 5, automatic: { on: true, last_run_at: 4, error: "Server error: HTTP 503 shape:json_object" } }, ""],
    [{ last_pull_at: 3, automatic: { on: true, last_run_at: 4, error: "Server error: HTTP 503 shape:json_object" } }, "error"],
    // A pull that failed stays a failure after a push went through, until a pull does.
    [{ pending_count: 1, pull_error: "Server error: HTTP 503 shape:json_object" }, "error"],
    [{ pending_count: 1, pull_error: null }, "1 pending"],
  ] as [Partial<SyncState>, string][])("%j -> %s", (patch, badge) => {
    expect(syncBadge({ ...base, ...patch })).toBe(badge);
  });

  // A session refused before someone signed in again is not today's failure.
  it.each([
    [{ error: "Authentication required" }, false, "error"],
    [{ error: "Authentication required" }, true, ""],
    [{ error: "Authentication failed: session expired" }, true, ""],
    [{ automatic: { on: true, last_run_at: 4, error: "Authentication required" } }, true, ""],
    [{ automatic: { on: true, last_run_at: 4, error: "Authentication required" } }, null, "error"],
    [{ error: "Server error: HTTP 500 shape:non_json" }, true, "error"],
  ] as [Partial<SyncState>, boolean | null, string][])("%j signed in %s -> %s", (patch, signedIn, badge) => {
    expect(syncBadge({ ...base, ...patch }, signedIn)).toBe(badge);
  });
});

// A failure whose cause has gone is not said beside what holds now.
describe("failures whose cause has gone", () => {
  it.each([
    ["Vault is locked", null, true, true],
    ["Vault is locked", true, false, false],
    ["Vault is locked", false, null, true],
    ["file is not a database", true, true, true],
    ["Authentication required", true, false, true],
    ["Authentication required", false, true, false],
    ["Server error: HTTP 500 shape:non_json", true, true, false],
  ] as [string, boolean | null, boolean | null, boolean][])("%s signed in %s vault open %s -> settled %s", (e, signedIn, vaultOpen, gone) => {
    expect(settled(e, signedIn, vaultOpen)).toBe(gone);
    expect(automaticProblem({ ...base, automatic: { on: true, last_run_at: 4, error: e } }, signedIn, vaultOpen)).toBe(gone ? "" : e);
  });
});

describe("rows a pull removed", () => {
  it.each([
    [null, ""],
    [{ at: 1, hosts: 0, identities: 0, groups: 0, snippets: 0 }, ""],
    [{ at: 1, hosts: 1, identities: 0, groups: 0, snippets: 0 }, "1 host"],
    [{ at: 1, hosts: 2, identities: 1, groups: 2, snippets: 2 }, "2 hosts, 1 identity, 2 groups and 2 snippets"],
    [{ at: 1, hosts: 0, identities: 3, groups: 0, snippets: 1 }, "3 identities and 1 snippet"],
  ])("%j -> %s", (removed, text) => {
    expect(removedText(removed)).toBe(text);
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

describe("sync problem in words", () => {
  it.each([
    ["Invalid request: Pending entity edits, pull deferred", /^Group or identity changes made on this device are waiting to be sent\. .* once they have gone out\.$/],
    ["Invalid request: 3 pending host(s), pull deferred", /^3 host changes made on this device are waiting to be sent\./],
    ["Invalid request: 1 pending host(s), pull deferred", /^A host change made on this device is waiting to be sent\. .* once it has gone out\.$/],
    ["Invalid request: Pending settings push, pull deferred", /^Settings changed on this device are waiting to be sent/],
    ["Invalid request: Sync in progress, pull deferred", /^Another sync is running/],
    ["Invalid request: pending-hosts probe failed (file is not a database), pull deferred", /^The vault is locked/],
    ["Server error: HTTP 503 shape:json_object", /did not take the changes just now/],
    ["Network error: connection refused", /cannot be reached/],
    ["Authentication failed: HTTP 401", /Sign in again/],
    ["Database error: file is not a database", /vault is locked/],
    ["COVERAGE_CREDENTIAL_SYNC_DISABLED", /stay on this device/],
    ["Invalid request: shape:weird", /Log panel/],
    ["Database error: database or disk is full", /^The disk is full\. Free some space and try again\.$/],
    [
      "1 local host change(s) rejected by server validation — kept locally, not synced",
      /^The sync service refused a host change from this device\. It stays here and is not synced; open the host/,
    ],
    [
      "4 local host change(s) rejected by server validation — kept locally, not synced",
      /^The sync service refused 4 host changes from this device\. They stay here/,
    ],
    [
      'A cloud record was refused as invalid and not stored: host "h1": port 0 is not a port (1-65535)',
      /^A cloud record was refused as invalid and not stored: host "h1": port 0 is not a port \(1-65535\)\. Everything else from the cloud was brought to this device\.$/,
    ],
    [
      '3 cloud records were refused as invalid and not stored; the first: group "g": color is 257 bytes, at most 256',
      /^3 cloud records were refused .*at most 256\. Everything else/,
    ],
  ])("%s", (raw, words) => {
    const text = syncProblemText(raw);
    expect(text).toMatch(words);
    expect(text).not.toMatch(/HTTP|shape:|Invalid request|COVERAGE_|file is not a database|\(s\)/);
  });
});

describe("refused changes in words", () => {
  it("says what stays here and what to do, by kind", () => {
    expect(refusedText({ type: "group", id: "g1", label: "Prod", reason: "Rejected by server validation: HTTP 400" })).toBe(
      "The sync service refuses the change to the group “Prod”. It stays on this device and is not synced; edit the group and save it again, or drop the change to keep the cloud's copy.",
    );
    expect(refusedText({ type: "host", id: "h1", label: "Web", reason: "" })).toMatch(/^The sync service refuses the change to the host “Web”\. .*open the host/);
    expect(refusedText({ type: "identity", id: "i1", label: "Deploy", reason: "" })).toMatch(/identity “Deploy”.*edit the identity/);
    expect(refusedText({ type: "snippet", id: "s1", label: "Restart", reason: "Rejected by server validation: HTTP 400" })).toBe(
      "The sync service refuses the change to the snippet “Restart”. It stays on this device and is not synced; edit the snippet and save it again, or drop the change to keep the cloud's copy.",
    );
    expect(refusedText({ type: "snippet", id: "s2", label: "s2", reason: "", damaged: true })).toBe(
      "The change to the snippet “s2” waiting on this device cannot be read, so it cannot be sent. Drop it to keep the cloud's copy, or edit the snippet and save it again.",
    );
  });

  // A "Sync now" that pulled names what the service refuses for good instead of failing.
  it.each([
    [[], ""],
    [[{ type: "snippet", id: "s1", label: "Restart", reason: "" }],
      "Synced, except the snippet “Restart”: kept on this device and not synced. See “Refused by the sync service” below."],
    [[{ type: "host", id: "h1", label: "Web", reason: "" }, { type: "group", id: "g1", label: "Prod", reason: "" },
      { type: "identity", id: "i1", label: "Deploy", reason: "" }],
      "Synced, except the host “Web”, the group “Prod” and the identity “Deploy”: kept on this device and not synced. See “Refused by the sync service” below."],
  ])("standing warning %#", (refused, text) => {
    expect(keptHereText(refused)).toBe(text);
  });
});

describe("unsent changes", () => {
  const none = { hosts: 0, identities: 0, groups: 0, snippets: 0, notes: 0, settings: 0, kept_here: 0, total: 0 };
  it.each([
    [{}, "none"],
    [{ hosts: 1000, groups: 1, total: 1001 }, "1000 hosts, 1 group"],
    [{ identities: 1, kept_here: 1, total: 1 }, "1 identity (1 kept on this device: credential sync is off)"],
    [{ snippets: 2, notes: 1, settings: 1, total: 4 }, "2 snippets, 1 note, 1 settings change"],
  ])("%j", (patch, text) => {
    expect(unsentText({ ...none, ...patch })).toBe(text);
  });
});

// A press's failure (and its badge) goes once a pull or a clean automatic cycle came after it.
describe("a press's failure whose cause has gone", () => {
  const at = 100;
  it.each([
    [{}, false],
    [{ last_pull_at: 99 }, false],
    [{ last_pull_at: 100 }, true],
    [{ automatic: { on: true, last_run_at: 120, error: null } }, true],
    [{ automatic: { on: true, last_run_at: 120, error: "Server error: HTTP 503 shape:json_object" } }, false],
    [{ automatic: { on: true, last_run_at: 90, error: null } }, false],
  ] as [Partial<SyncState>, boolean][])("%j -> %s", (patch, gone) => {
    expect(pressOutlived(at, { ...base, ...patch })).toBe(gone);
  });
  it("knows nothing before the state is read", () => expect(pressOutlived(at, null)).toBe(false));
});

describe("a pull's failure in words", () => {
  it.each([
    [
      "Server error: HTTP 503 shape:json_object",
      "The last pull did not go through, so changes from other devices have not arrived. The service had a problem on its side. Try again later.",
    ],
    [
      "Network error: connection refused",
      "The last pull did not go through, so changes from other devices have not arrived. The service could not be reached. Check your internet connection and try again.",
    ],
    ["Invalid request: shape:weird", "The last pull did not go through, so changes from other devices have not arrived. The Log panel has the details."],
    ["Authentication failed: HTTP 401", "Your session has ended. Sign in again to sync."],
  ])("%s", (raw, text) => expect(pullProblemText(raw)).toBe(text));
});

import { describe, expect, it } from "vitest";
import { commandShown, coverageErrorText, coverageState, type CoverageStatus } from "./coverage";

describe("coverage error text", () => {
  it.each([
    ["COVERAGE_BUSY", "Another vault operation is running. Try again when it has finished."],
    ["COVERAGE_HTTP_502", "The server refused the request (HTTP 502)."],
    ["vault_coverage_devices_not_ready", "The server refused the request (devices not ready)."],
    ["vault_coverage_expired", "The server no longer holds the migration. Cancel it and start again."],
    ["coverage_operation_not_found", "The server no longer holds this switch. Cancel it and start again."],
    ["Database error: disk full", "Database error: disk full"],
  ])("%s", (code, words) => expect(coverageErrorText(code)).toBe(words));
});

describe("coverage state", () => {
  it.each([
    [{}, "off"],
    [{ vault_coverage: { revision: 1, enabled: ["commands-e2ee-1"], state: "active" } }, "adopted"],
    [{ local_operation: true }, "migrating"],
    [{ local_operation: true, local_committing: true }, "irreversible"],
    [{ operation: { operation_id: "o", state: "committing" } }, "irreversible"],
    [{ recovery_required: true, local_operation: true }, "recovery"],
  ] as [CoverageStatus, string][])("%j -> %s", (s, want) => expect(coverageState(s)).toBe(want));

  it("shows sealed commands as locked", () => {
    expect(commandShown("vault:unavailable")).toBe("Locked: unlock the vault to read this command");
    expect(commandShown("uptime")).toBe("uptime");
  });
});

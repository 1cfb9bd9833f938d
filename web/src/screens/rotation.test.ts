import { describe, expect, it } from "vitest";
import { approvedText, asksAboutUnsent, resetIsOver, rotationErrorText, stageStep } from "./rotation";

describe("rotation errors in words", () => {
  it.each([
    ["PASSWORD_TOO_SHORT", "The new password is too short: use at least 12 characters."],
    ["VAULT_RESET_REJECTED", "The reset was rejected, cancelled or expired in the browser."],
    ["Rotation request failed HTTP 503", "The server could not be reached; nothing was changed. Try again."],
    ["Rotation network failure; retry to reconcile", "The server could not be reached; nothing was changed. Try again."],
    ["Invalid password", "That password does not open the vault."],
    [
      "Rotation request failed HTTP 404",
      "The server refused the request; nothing was changed. Try again, or send feedback from Settings if it keeps happening.",
    ],
    // The transport's text, as every screen says it.
    [
      "Network error: error sending request for url (https://api.kestrune.example/api/terminal/sync): Couldn't connect to server",
      "The service could not be reached. Check your internet connection and try again.",
    ],
    // Texts that already read as words stay as they are.
    ["Untrusted approval URL", "Untrusted approval URL"],
  ])("%s", (code, words) => {
    expect(rotationErrorText(code)).toBe(words);
  });
});

describe("stage step", () => {
  it.each([
    [{ state: "pending" }, "wait"],
    [{ state: "approved" }, "wait"],
    [{ state: "needs_acknowledgement" }, "acknowledge"],
    [{ state: "ready", reencrypted: 3, untransformable: [] }, "ready"],
  ])("%j -> %s", (reply, step) => {
    expect(stageStep(reply)).toBe(step);
  });
});

describe("a reset poll error that ends the begun reset", () => {
  it.each([
    ["VAULT_RESET_REJECTED", true],
    ["Reset failed: VAULT_RESET_REJECTED", true],
    ["Finish the approval in your browser first", true],
    ["No active reset", true],
    ["Rotation request failed HTTP 503", false],
    ["Account changed during reset", false],
    ["Vault reset operation in progress", false],
  ])("%s -> %s", (text, over) => {
    expect(resetIsOver(text)).toBe(over);
  });
});

describe("the approved line counts in words", () => {
  it.each([
    [0, "Approved. No saved value needed re-encrypting; finish to switch every device."],
    [1, "Approved. 1 saved value re-encrypted; finish to switch every device."],
    [12, "Approved. 12 saved values re-encrypted; finish to switch every device."],
  ])("%d", (n, text) => expect(approvedText(n)).toBe(text));
});

describe("the restore question about unsent changes", () => {
  const asked =
    "5 changes made on this device have not been sent. Enter the old password to keep them, or restore from the cloud without them. Not sent: 1 host, 1 group, 1 identity, 1 snippet, 1 note.";
  it("is shown as the unlock said it", () => expect(rotationErrorText(asked)).toBe(asked));
  it.each([
    [asked, true],
    ["1 changes made on this device have not been sent. Enter the old password to keep them, or restore from the cloud without them. Not sent: 1 host.", true],
    ["Old password did not open this device; retry or leave it empty to restore from cloud", false],
    ["Invalid password", false],
    ["changes made on this device have not been sent. ", false],
  ])("%s -> %s", (text, yes) => expect(asksAboutUnsent(text)).toBe(yes));
});

import { describe, expect, it } from "vitest";
import { describeUpdate, feedbackHint, reinstallText, type UpdateStatus } from "./updates";

const idle: UpdateStatus = {
  checking: false, available: false, downloading: false, downloaded: false, installing: false,
  version: null, progress: 0, error: null,
};

describe("update status line", () => {
  it.each([
    [{}, "This is the latest version"],
    [{ checking: true }, "Checking for updates…"],
    [{ available: true, version: "0.4.1500" }, "Version 0.4.1500 is available"],
    [{ available: true, downloading: true, version: "0.4.1500", progress: 42.7 }, "Downloading version 0.4.1500: 42%"],
    [{ available: true, downloaded: true, version: "0.4.1500" }, "Version 0.4.1500 is ready to install"],
    [{ downloaded: true, installing: true, version: "0.4.1500" }, "Installing version 0.4.1500; the application restarts when it is done"],
  ])("%o", (patch, text) => expect(describeUpdate({ ...idle, ...patch })).toBe(text));
});

describe("feedback hints", () => {
  it.each([
    ["No log files or crash dumps found", "There were no log files to attach; the feedback itself was sent."],
    ["Azure upload request failed: operation timeout", "The upload took too long. Try again on a faster connection."],
    ["Not authenticated", "Sign in to send logs with your feedback."],
    ["Azure upload HTTP 503 body:non_json", "The service had a problem. Try again later."],
    ["Compress failed: disk full", "The logs could not be packed."],
    ["something else", ""],
    ["Description is required", "Description is required: say what happened, then send it."],
    ["Description too long (max 5000 chars)", "The description is too long: at most 5000 characters."],
  ])("%s", (text, hint) => expect(feedbackHint(text)).toBe(hint));
});

describe("a reinstall that did not start", () => {
  it.each([
    ["The update channel returned no usable version manifest.", "There is nothing to reinstall: the update channel offers no version right now. Try again later."],
    [
      "Reinstall unavailable: the update channel serves an older version than this build (0.4.1).",
      "There is nothing to reinstall: the update channel offers only an older version than this one. This version stays as it is.",
    ],
    ["Another update operation is in progress — try again in a moment.", "An update is already being checked or downloaded. Try again when it has finished."],
    ["Update check failed with status: 502 Bad Gateway", "The reinstall did not start: The update service had a problem on its side. Try again later."],
    ["zzz", "The reinstall did not start. The Log panel has the details."],
  ])("%s", (raw, text) => expect(reinstallText(raw)).toBe(text));
});

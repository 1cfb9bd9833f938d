import { describe, expect, it } from "vitest";
import { connectionLost, inWords, lossReason } from "./errors";
import { StatusLog } from "./status";

describe("backend texts in words", () => {
  it.each([
    ["Decryption failed: authentication failed", "That password does not open the vault."],
    // The unlock of a vault kept from an earlier run says it this way.
    ["Invalid password", "That password does not open the vault."],
    ["Server error: HTTP 500 shape:json_object", "The service had a problem on its side. Try again later."],
    ["Serialization error: Invalid sync response at line:1 column:3", "The service sent a reply this app could not read. Try again later."],
    [
      "Network error: error sending request for url (https://api.kestrune.example/api/sync): Couldn't connect to server",
      "The service could not be reached. Check your internet connection and try again.",
    ],
    [
      "error sending request for url (https://api.kestrune.example/x): operation timed out",
      "The service did not answer in time. Check your internet connection and try again.",
    ],
    ["Server error: COVERAGE_DOWNGRADE_REJECTED", "The server offered weaker command protection than this device already uses; it was refused."],
    ["Authentication failed: HTTP 401", "Your sign-in has expired. Sign in again to continue."],
    [
      "QMHttpError: error sending request (code: REQUEST_FAILED)",
      "The service could not be reached. Check your internet connection and try again.",
    ],
    ["QMHttpError: HTTP 403 (code: HTTP_STATUS_ERROR)", "The service refused the request. Try again later."],
    [
      "VM list request failed: QMHttpError: HTTP 502: 502 Bad Gateway (code: HTTP_STATUS_ERROR)",
      "The service had a problem on its side. Try again later.",
    ],
    [
      "VM list request failed: QMHttpError: HTTP 404: 404 Not Found (code: HTTP_STATUS_ERROR)",
      "The service refused the request. Try again later.",
    ],
    ["JSON parse failed: EOF while parsing a value at line 1 column 15", "The service sent a reply this app could not read. Try again later."],
    [
      "Rejected by server validation: HTTP 400",
      "The sync service did not accept the request. Try again later; if it keeps happening, send feedback from Settings.",
    ],
    [
      "Couldn't load the ruleset: ruleset fetch failed: HTTP 404",
      "The routing ruleset could not be downloaded from its address. Check the URL and your connection, or leave it empty.",
    ],
    [
      "VPN egress connect to 127.0.0.1:42627 failed: Connection refused (os error 111)",
      "The connection was refused. Check that the server is running and that the port is right.",
    ],
    ["connect: Connection timed out (os error 110)", "The connection timed out. Check the address and your network connection."],
    [
      "invalid public key: not a minisign key file",
      "Updates cannot be checked: the app's signing key is not valid. Reinstall the app from its official download.",
    ],
    ["write failed: No space left on device (os error 28)", "The disk is full. Free some space and try again."],
    ["Saving the host failed: database or disk is full", "The disk is full. Free some space and try again."],
    ["manifest field `url` is missing", "The update service sent a reply this app could not read. Try again later."],
    ["Update check failed with status: 502 Bad Gateway", "The update service had a problem on its side. Try again later."],
    ["`Download request failed with status: 404 Not Found`", "The update service refused the request. Try again later."],
    ["open: Read-only file system (os error 30)", "The disk can only be read, not written. Choose another place."],
    ["bind 127.0.0.1:8080: Address already in use (os error 98)", "That port is already in use by another program. Choose another port."],
    ["io: Invalid argument (os error 22)", "That name or folder is not valid. Check it and try again."],
    [
      "tailscaled sidecar binary not found at /work/build/test/app/shell/binaries/tailscaled",
      "The mesh needs its network daemon, which this installation does not include. Install the KesTerminal package, which brings it, then switch the mesh on again.",
    ],
    [
      "bundled-resources tarball not found at /build/app/resources/kescode.tar.gz",
      "The coding agent is not part of this build: it comes with the installed package of KesTerminal. Install the package to use the agent; everything else works without it.",
    ],
    [
      "runtime resolution failed: bundled-resources tarball not found at /work/build/test/app/shell/bundled-resources.tar.gz",
      "The coding agent is not part of this build: it comes with the installed package of KesTerminal. Install the package to use the agent; everything else works without it.",
    ],
    [
      "runtime resolution failed: bundled-resources extracted but kescode binary missing for linux-x64",
      "The coding agent's files in this installation are incomplete. Install the KesTerminal package again to use the agent; everything else works without it.",
    ],
    [
      "failed to lookup address information: Name or service not known",
      "The host name could not be found. Check the address and your network connection.",
    ],
    ["List failed: SFTP status 3: Permission denied", "Permission denied on the server."],
    [
      "Failed to write remote chunk: Failure: Failure",
      "The server could not write the file; its disk may be full. Free some space on the server and try again.",
    ],
    ["Failed to create remote file: Permission denied: Permission denied", "Permission denied on the server."],
    ["Failed to open remote file: No such file: No such file", "The file or folder is no longer there."],
    ["Failed to read remote chunk: Bad message: bad length", "The server refused the file operation."],
    ["Failed to read local file: not a regular file", "Only files can be uploaded, not folders or devices."],
    ["Failed to write local chunk: No space left on device (os error 28)", "The disk is full. Free some space and try again."],
    ["io: File too large (os error 27)", "The file is too large for the place it is written to. Choose another place."],
    ["io: Disk quota exceeded (os error 122)", "Your disk quota is used up. Free some space and try again."],
    ["SSH session not found", "The terminal's connection has ended. Reconnect the terminal first, then try again."],
  ])("%s", (raw, words) => expect(inWords(raw)).toBe(words));

  it("leaves words it does not know, and texts already in words, as they are", () => {
    for (const t of ["Select a local file to upload", "HOST_KEY_CHANGED:{}", ""]) expect(inWords(t)).toBe(t);
  });
});

describe("the status bar", () => {
  it("shows words, keeps the backend's text for the log, and lets old messages go", () => {
    let now = 1_000_000;
    const s = new StatusLog(100, () => now);
    expect(s.error("Server error: HTTP 502 shape:html", "Syncing")).toBe(
      "Syncing: The service had a problem on its side. Try again later.",
    );
    expect(s.current?.detail).toBe("Server error: HTTP 502 shape:html");
    now += 29_000;
    expect(s.current?.error).toBe(true);
    now += 2_000;
    expect(s.current).toBeUndefined();
    expect(s.entries).toHaveLength(1); // still in the list
    s.info("Saved host web");
    now += 7_000;
    expect(s.current?.text).toBe("Saved host web");
    now += 2_000;
    expect(s.current).toBeUndefined();
  });

  it("lets a screen's errors go when the person moves to another screen, keeping a tab's", () => {
    const s = new StatusLog(100, () => 1);
    s.error("Server error: HTTP 502 shape:html", "Sync state");
    s.leaveScreen();
    expect(s.current).toBeUndefined();
    expect(s.entries).toHaveLength(1); // the log panel keeps it
    s.setFront("tab:t1");
    s.error("List failed: Connection lost", "Listing", "tab:t1");
    s.leaveScreen();
    expect(s.current?.text).toBe("Listing: The connection to the server was lost. Reconnect to continue.");
    // Said after the move, a message stays.
    s.error("Sign in first: terminals need your account.");
    expect(s.current?.text).toBe("Sign in first: terminals need your account.");
    // Another tab in front: an error said without a tab stays behind too.
    s.error("Preparing the coding agent: the agent is not part of this build");
    s.setFront("tab:t2");
    expect(s.current).toBeUndefined();
    s.setFront("tab:t1");
    expect(s.current?.text).toBe("Listing: The connection to the server was lost. Reconnect to continue.");
  });
});

describe("a lost file connection", () => {
  it.each([
    ["List failed: I/O: channel closed", true],
    ["SFTP upload failed: I/O: the server ended the SFTP session", true],
    ["SFTP session sftp-1 not found", true],
    ["List failed: Connection lost", true],
    ["List failed: Permission denied", false],
    ["List failed: No such file", false],
  ])("%s", (raw, lost) => {
    expect(connectionLost(raw)).toBe(lost);
    if (lost) expect(inWords(raw)).toBe("The connection to the server was lost. Reconnect to continue.");
  });
});

describe("a lost connection says why it went", () => {
  it.each([
    ["realpath failed: I/O: Socket error: disconnected", "the server closed it"],
    ["List failed: I/O: Socket error: Connection reset by peer", "it was reset"],
    ["Failed to create remote file: I/O: keepalive timeout", "the server stopped answering"],
    ["Failed to write remote chunk: I/O: Socket error: Connection timed out", "the server stopped answering"],
    ["exec failed: Socket error: disconnected", "the server closed it"],
    ["List failed: I/O: disconnected by server: maintenance", "the server ended it (“maintenance”)"],
  ])("%s", (raw, why) => {
    expect(lossReason(raw)).toBe(why);
    expect(inWords(raw)).toBe(`The connection to the server was lost: ${why}. Reconnect to continue.`);
  });
  it("a loss without a known reason keeps the plain words", () => {
    expect(inWords("realpath failed: I/O: channel closed")).toBe("The connection to the server was lost. Reconnect to continue.");
    expect(lossReason("List failed: Permission denied")).toBeUndefined();
  });
});

describe("a workspace folder that was kept", () => {
  it.each([
    ["io: the folder /home/ada was not deleted: refusing to remove the root or home directory",
     "The folder /home/ada was not deleted: it is your home folder or a folder that holds it. The workspace is still listed."],
    ["io: the folder proj was not deleted: refusing to remove a relative path",
     "The folder proj was not deleted: its path is not a full path. The workspace is still listed."],
    ["io: the folder /srv/w was not deleted: Permission denied (os error 13)",
     "The folder /srv/w was not deleted: Permission denied. Choose a place you are allowed to write to. The workspace is still listed."],
  ])("%s", (raw, words) => {
    expect(inWords(raw)).toBe(words);
  });
});

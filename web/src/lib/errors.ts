// The backend's error texts in words for people: what happened and what to do. One table for
// the whole interface; the status bar and the screens show these words, and the backend's own
// text goes to the Log panel beside them. Replies keep their codes: screens that recognise a
// code (a changed host key, a coverage state) read the raw text before it comes here.
import { coverageErrorText } from "./coverage";

const TRY_LATER = "Try again later.";
const UNREACHABLE = "The service could not be reached. Check your internet connection and try again.";

type Words = string | ((m: RegExpExecArray) => string);

// An SFTP session whose connection has gone: every operation on it fails with one of these.
const LOST =
  /^(?:[\w ]+ failed: |Failed to [\w ]+: )?(?:SFTP )?I\/O: |^SFTP session \S+ not found|\b(?:No connection|Connection lost)$/;

/** True when a file operation failed because the connection behind it is gone. */
export function connectionLost(raw: string): boolean {
  return LOST.test(raw);
}

// Why a connection went, as the backend passes it on: the socket's own reason or the server's.
const LOSS_REASONS: [RegExp, Words][] = [
  [/Socket error: disconnected$|connection closed by server$/, "the server closed it"],
  [/Connection reset by peer$/i, "it was reset"],
  [/Connection timed out$|keepalive timeout$/i, "the server stopped answering"],
  [/Broken pipe$/i, "the server closed it"],
  [/No route to host$|Network is unreachable$/i, "the network no longer reaches the server"],
  [/disconnected by server: (.+)$/, (m) => `the server ended it (“${m[1]}”)`],
];

/** Why a lost connection went, in words, when the text says it; otherwise undefined. */
export function lossReason(raw: string): string | undefined {
  for (const [re, words] of LOSS_REASONS) {
    const m = re.exec(raw);
    if (m) return typeof words === "string" ? words : words(m);
  }
  return undefined;
}

function lostInWords(raw: string): string {
  const why = lossReason(raw);
  return why ? `The connection to the server was lost: ${why}. Reconnect to continue.` : "The connection to the server was lost. Reconnect to continue.";
}

// First match wins: the specific texts stand before the general ones.
const RULES: [RegExp, Words][] = [
  // Accounts and the vault.
  [/^No session_id from code exchange/, "The sign-in could not be completed. Please sign in again."],
  [/^Not authenticated$|^Not logged in$/, "Sign in first: this needs your account."],
  [/^file is not a database$/, "The vault is locked. Unlock it to continue."],
  [/^Decryption failed\b|^Invalid password$/, "That password does not open the vault."],
  [/^Authentication failed: HTTP 40[13]\b|\bsession_authentication_required\b/, "Your sign-in has expired. Sign in again to continue."],
  // A pull that waits for this device's own changes to go out first.
  [
    /^(?:Invalid request: )?(\d+) pending host\(s\), pull deferred$/,
    (m) =>
      m[1] === "1"
        ? "A host change made on this device is waiting to be sent. Changes from other devices are downloaded once it has gone out."
        : `${m[1]} host changes made on this device are waiting to be sent. Changes from other devices are downloaded once they have gone out.`,
  ],
  [/^(?:Invalid request: )?Pending entity edits, pull deferred$/, "Group or identity changes made on this device are waiting to be sent. Changes from other devices are downloaded once they have gone out."],
  [/^(?:Invalid request: )?Pending settings push, pull deferred$/, "Settings changed on this device are waiting to be sent. Changes from other devices are downloaded once they have gone out."],
  [/^(?:Invalid request: )?Sync in progress, pull deferred$/, "Another sync is running. Changes from other devices are downloaded when it has finished."],
  [/^(?:Invalid request: )?Newer vault generation seen, pull deferred$/, "The vault changed while this sync ran. It syncs again on its own."],
  [/^(?:Invalid request: )?pending-hosts probe failed \(.*file is not a database.*\), pull deferred$/, "The vault is locked. Unlock it to sync."],
  [/^(?:Invalid request: )?pending-hosts probe failed \(.*\), pull deferred$/, "The changes waiting on this device could not be read, so nothing was downloaded. The Log panel has the details."],
  // A coverage code anywhere in the text (the sync engine relays them inside its own words).
  [/\b(COVERAGE_[A-Z_]+|COMMAND_BODY_UNAVAILABLE)\b/, (m) => coverageErrorText(m[1])],
  // A ruleset address of the person's own: it is not "the service".
  [/\bruleset fetch failed: /, "The routing ruleset could not be downloaded from its address. Check the URL and your connection, or leave it empty."],
  // The transport: timeouts, then anything that never reached the service.
  [/error sending request for url \([^)]*\): operation timed out/, "The service did not answer in time. Check your internet connection and try again."],
  [/error sending request for url \(|QMHttpError: .*\(code: (?:REQUEST_FAILED|READ_BODY_FAILED|CLIENT_BUILD_FAILED)\)|^Network error:/, UNREACHABLE],
  // Replies the service sent but that cannot be used.
  [/^(?:Server error: )?HTTP 5\d\d\b/, `The service had a problem on its side. ${TRY_LATER}`],
  [/Invalid sync response at line:|^Serialization error:/, `The service sent a reply this app could not read. ${TRY_LATER}`],
  [/\bQMHttpError: HTTP 5\d\d\b/, `The service had a problem on its side. ${TRY_LATER}`],
  [/\bJSON parse failed: /, `The service sent a reply this app could not read. ${TRY_LATER}`],
  [/\bQMHttpError: /, "The service refused the request. Try again later."],
  [/^Rejected by server validation\b/, "The sync service did not accept the request. Try again later; if it keeps happening, send feedback from Settings."],
  // Updates.
  [/^invalid public key:/, "Updates cannot be checked: the app's signing key is not valid. Reinstall the app from its official download."],
  [/^(?:signature|invalid signature)\b/i, "The downloaded update is not signed correctly, so it was not installed."],
  [/^manifest (?:field|version) `|^expected value `version`/, "The update service sent a reply this app could not read. Try again later."],
  [/^`?(?:Update check|Download request) failed with status: 5\d\d/, "The update service had a problem on its side. Try again later."],
  [/^`?(?:Update check|Download request) failed with status: /, "The update service refused the request. Try again later."],
  // The mesh's own daemon is not where the app looks for it (the text names both).
  [/\btailscaled sidecar binary not found at /, "The mesh needs its network daemon, which this installation does not include. Install the KesTerminal package, which brings it, then switch the mesh on again."],
  // The coding agent's runtime.
  [/\bbundled-resources tarball not found at /, "The coding agent is not part of this build: it comes with the installed package of KesTerminal. Install the package to use the agent; everything else works without it."],
  [/\bbundled-resources extracted but kescode binary missing/, "The coding agent's files in this installation are incomplete. Install the KesTerminal package again to use the agent; everything else works without it."],
  // The coding agent's workspaces: a folder that was to go with its workspace but stayed.
  [/^io: the folder (.+) was not deleted: (.+)$/, (m) => `The folder ${m[1]} was not deleted: ${folderKept(m[2])}. The workspace is still listed.`],
  // SSH.
  [/^failed to lookup address information/, "The host name could not be found. Check the address and your network connection."],
  // Files on the server.
  [LOST, (m) => lostInWords(m.input)],
  // A connection that went beneath any other operation (an exec helper, a forward).
  [/\bSocket error: |\bdisconnected by server: /, (m) => lostInWords(m.input)],
  [/^SSH session not found|^Session not found: /, "The terminal's connection has ended. Reconnect the terminal first, then try again."],
  [/^(?:List|Rename|Delete) failed: .*(?:Permission denied|permission denied)/, "Permission denied on the server."],
  [/^(?:List|Rename|Delete) failed: .*(?:No such file|no such file)/, "The file or folder is no longer there."],
  [/^(?:List|Rename|Delete) failed:/, "The server refused the file operation."],
  [/^(?:SFTP )?(?:upload|download) .*(?:Permission denied|permission denied)/i, "Permission denied."],
  // A transfer's remote side, as "<step> remote <file|chunk>: <SFTP status>: <server's text>".
  [/^Failed to (?:write|flush) remote (?:chunk|file): Failure\b/, "The server could not write the file; its disk may be full. Free some space on the server and try again."],
  [/^Failed to (?:create|open) remote file: Permission denied\b/, "Permission denied on the server."],
  [/^Failed to (?:create|open) remote file: No such file\b/, "The file or folder is no longer there."],
  [/^Failed to (?:create|open|write|flush|read) remote (?:file|chunk): /, "The server refused the file operation."],
  [/^Failed to read local file: not a regular file/, "Only files can be uploaded, not folders or devices."],
  // What the system said, by its error number.
  [/\(os error 28\)|No space left on device|database or disk is full/, "The disk is full. Free some space and try again."],
  [/\(os error 122\)|Disk quota exceeded/, "Your disk quota is used up. Free some space and try again."],
  [/\(os error 27\)|File too large/, "The file is too large for the place it is written to. Choose another place."],
  [/\(os error 5\)/, "The disk reported an error while reading or writing. Check the disk and try again."],
  [/\(os error 30\)|Read-only file system/, "The disk can only be read, not written. Choose another place."],
  [/\(os error 98\)|Address already in use/, "That port is already in use by another program. Choose another port."],
  [/\(os error 111\)|Connection refused$/, "The connection was refused. Check that the server is running and that the port is right."],
  [/\(os error 110\)/, "The connection timed out. Check the address and your network connection."],
  [/\(os error (?:101|113)\)/, "That address cannot be reached from this network. Check the address and your network connection."],
  [/\(os error 13\)/, "Permission denied. Choose a place you are allowed to write to."],
  [/\(os error 2\)/, "The file or folder does not exist."],
  [/\(os error 22\)/, "That name or folder is not valid. Check it and try again."],
];

// Why a workspace folder was kept, from the service's reason.
function folderKept(why: string): string {
  if (/root or home directory/.test(why)) return "it is your home folder or a folder that holds it";
  if (/relative path/.test(why)) return "its path is not a full path";
  if (/cannot be resolved/.test(why)) return "its path could not be resolved";
  return inWords(why).replace(/\.$/, "");
}

/** A backend text in words where it is one the table knows; otherwise the text itself. */
export function inWords(raw: string): string {
  for (const [re, words] of RULES) {
    const m = re.exec(raw);
    if (m) return typeof words === "string" ? words : words(m);
  }
  return raw;
}

// Pure helpers of the vault-coverage panel: the coverage codes in words, the state shown, and
// command texts the vault keeps sealed.

/** What the backend stores for a command this device cannot open now. */
export const LOCKED_COMMAND = "vault:unavailable";

export function isLockedCommand(text: string | null | undefined): boolean {
  return text === LOCKED_COMMAND;
}

/** A command as the lists show it: sealed ones as locked. */
export function commandShown(text: string): string {
  return isLockedCommand(text) ? "Locked: unlock the vault to read this command" : text;
}

const TEXTS: Record<string, string> = {
  COVERAGE_ACCOUNT_CHANGED: "The signed-in account changed while this ran. Nothing more was done.",
  COVERAGE_BASELINE_INVALID: "A stored copy of a host or snippet is damaged.",
  COVERAGE_BUSY: "Another vault operation is running. Try again when it has finished.",
  COVERAGE_CAPACITY_EXCEEDED: "A command or a record is too large to be stored encrypted.",
  COVERAGE_COMMIT_IRREVERSIBLE: "The switch to encrypted commands is being committed and can no longer be cancelled.",
  COVERAGE_CREDENTIAL_SYNC_DISABLED:
    "A host with a password or key would be uploaded while “Encrypt secrets before sync” is off. Turn it on first.",
  COVERAGE_DEVICES_NOT_READY: "Not every device of this account is ready. Update and open the app on each of them.",
  COVERAGE_DOWNGRADE_REJECTED: "The server offered weaker command protection than this device already uses; it was refused.",
  COVERAGE_DUPLICATE_ID: "Two startup commands of a host share one id.",
  COVERAGE_EDITS_CHANGED: "Local edits changed meanwhile. Review them and choose again.",
  COVERAGE_FLOOR_INVALID: "The coverage file beside the database is damaged.",
  COVERAGE_FLUSH_REQUIRED: "Local changes still wait to be uploaded. Push them first.",
  COVERAGE_INVALID_ACTION: "That migration step does not exist.",
  COVERAGE_INVALID_HASH: "The server's list of commands does not match their contents.",
  COVERAGE_INVALID_MARKER: "The record of the open migration is damaged.",
  COVERAGE_INVALID_RESPONSE: "The server's reply could not be read.",
  COVERAGE_INVALID_SHAPE: "A host or snippet has an unexpected form.",
  COVERAGE_INVALID_STATE: "Commands are not stored encrypted for this account.",
  COVERAGE_NETWORK_ERROR: "The server could not be reached.",
  COVERAGE_NO_OPERATION: "No migration is open on this device.",
  COVERAGE_NO_RECOVERY: "There is nothing to resolve.",
  COVERAGE_OPERATION_OWNER_CHANGED: "The open migration belongs to another account, vault or device.",
  COVERAGE_QUEUE_INVALID: "A queued local change is damaged.",
  COVERAGE_RECOVERY_REQUIRED: "Local edits conflict with the encrypted commands. Resolve them first.",
  COVERAGE_RESUME_REQUIRED: "A migration to encrypted commands is open. Resume or cancel it first.",
  COVERAGE_ROTATION_INCOMPLETE: "The vault password change could not re-encrypt every command.",
  COVERAGE_SCALAR_CONFLICT: "A host's startup command is not in its list of startup commands.",
  COVERAGE_UNSUPPORTED: "This account uses a command protection this version does not know. Update the app.",
  COMMAND_BODY_UNAVAILABLE: "This command is encrypted and cannot be opened with the vault at hand.",
  coverage_operation_not_found: "The server no longer holds this switch. Cancel it and start again.",
  vault_coverage_expired: "The server no longer holds the migration. Cancel it and start again.",
  vault_generation_mismatch: "The vault changed while this ran. Unlock it again and retry.",
  session_authentication_required: "Sign in again to continue.",
  "Authentication required": "Sign in to see whether commands and snippets are end-to-end encrypted.",
};

/** A coverage code in words; "COVERAGE_HTTP_<n>" as a server error; anything else unchanged. */
export function coverageErrorText(text: string): string {
  const t = text.trim();
  if (TEXTS[t]) return TEXTS[t];
  const http = /^COVERAGE_HTTP_(\d+)$/.exec(t);
  if (http) return `The server refused the request (HTTP ${http[1]}).`;
  if (t.startsWith("vault_coverage_")) return `The server refused the request (${t.slice(15).replace(/_/g, " ")}).`;
  return text;
}

export interface CoverageStatus {
  vault_coverage?: { revision: number; enabled: string[]; state: string };
  readiness?: { ready?: boolean; blocking_devices?: { platform?: string; version?: string; client_id?: string }[] };
  operation?: { operation_id?: string; state?: string } | null;
  local_operation?: boolean;
  local_committing?: boolean;
  local_ready?: boolean;
  recovery_required?: boolean;
  pending_hosts?: { id: string; label: string; deleted: boolean }[];
  /** Queued snippet changes; `refused` and `damaged` as for the entities. */
  pending_snippets?: { id: string; label: string; deleted: boolean; refused?: boolean; damaged?: boolean }[];
  /** Queued identity and group edits; `held`: credentials that stay on this device; `refused`:
   * the sync service refused it three times, it stays here without holding pulls back;
   * `damaged`: the queued change does not read, it can only be dropped. */
  pending_entities?: {
    type: string;
    id: string;
    label: string;
    deleted: boolean;
    held: boolean;
    refused?: boolean;
    damaged?: boolean;
  }[];
  recoverable_commands?: { store: string; id: string; label: unknown }[];
}

export type CoverageState = "off" | "adopted" | "migrating" | "irreversible" | "recovery";

/** The one state the panel shows. */
export function coverageState(s: CoverageStatus): CoverageState {
  if (s.recovery_required) return "recovery";
  if (s.local_committing || s.operation?.state === "committing") return "irreversible";
  if (s.local_operation || s.operation?.operation_id) return "migrating";
  if (s.vault_coverage?.state === "active") return "adopted";
  return "off";
}

export const STATE_TEXT: Record<CoverageState, string> = {
  off: "Commands and snippets are stored as plain text in the cloud.",
  adopted: "Commands and snippets are end-to-end encrypted.",
  migrating: "A switch to end-to-end encrypted commands is open on this device.",
  irreversible: "The switch to end-to-end encrypted commands is being committed; it can no longer be cancelled.",
  recovery: "Local edits met the switch to encrypted commands. Choose which version to keep.",
};

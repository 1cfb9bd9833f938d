// Sync screen: the engine's state (whether automatic sync runs, last pull and push, the changes
// not yet sent by kind, the last automatic failure and the last error in words), a sync cycle
// on demand, manual pull and push, the confirmed restore from the cloud, and the command-note
// conflicts waiting for a decision.
import { confirmDialog } from "../lib/dialog";
import { invoke, listen } from "../lib/api";
import { busy, h } from "../lib/dom";
import { inWords } from "../lib/errors";
import { counted, errorText } from "../lib/format";
import { Latest } from "../lib/latest";
import { status } from "../lib/status";

export interface SyncState {
  enabled: boolean;
  syncing: boolean;
  last_pull_at: number | null;
  last_push_at: number | null;
  pending_count: number;
  pending_settings_push: boolean;
  error: string | null;
  /** This device's changes the cloud has not confirmed; null while the vault is locked. */
  unsent?: Unsent | null;
  automatic?: { on: boolean; last_run_at: number | null; error: string | null };
  /** Changes the sync service refused three times: kept here, no longer holding pulls back. */
  refused?: Refused[];
  /** The local rows the latest pull that removed any took away (the cloud no longer had them). */
  removed?: Removed | null;
  /** The last pull's failure until a pull goes through (a push that works meanwhile does not end it). */
  pull_error?: string | null;
}

export interface Refused {
  type: "host" | "group" | "identity" | "snippet" | string;
  id: string;
  label: string;
  reason: string;
  /** The queued change does not read: it cannot be sent, only dropped. */
  damaged?: boolean;
}

function kindOf(type: string): string {
  return type === "group" || type === "snippet" || type === "host" ? type : "identity";
}

/** One refused change in words, with what can be done about it. */
export function refusedText(r: Refused): string {
  const what = kindOf(r.type);
  if (r.damaged)
    return `The change to the ${what} “${r.label}” waiting on this device cannot be read, so it cannot be sent. Drop it to keep the cloud's copy, or edit the ${what} and save it again.`;
  if (r.type === "host")
    return `The sync service refuses the change to the host “${r.label}”. It stays on this device and is not synced; open the host, check it and save it again.`;
  return `The sync service refuses the change to the ${what} “${r.label}”. It stays on this device and is not synced; edit the ${what} and save it again, or drop the change to keep the cloud's copy.`;
}

/** The standing warning after a sync that went through: what stays on this device, by name. */
export function keptHereText(refused: Refused[] | undefined): string {
  if (!refused?.length) return "";
  const names = refused.map((r) => `the ${kindOf(r.type)} “${r.label}”`);
  const last = names.pop()!;
  const list = names.length ? `${names.join(", ")} and ${last}` : last;
  return `Synced, except ${list}: kept on this device and not synced. See “Refused by the sync service” below.`;
}

export interface Removed {
  at: number;
  hosts: number;
  identities: number;
  groups: number;
  snippets: number;
}

export interface Unsent {
  hosts: number;
  identities: number;
  groups: number;
  snippets: number;
  notes: number;
  settings: number;
  kept_here: number;
  total: number;
}

interface Note {
  id: string;
  host_id: string;
  command_id: string;
  text: string;
  color?: string;
  sort_key: string;
  updated_at: number;
  [k: string]: unknown;
}

export interface NoteConflict {
  code: string;
  id: string;
  message: string | null;
  mine: (Note & { sync_status: number }) | null;
  mine_pending_delete: boolean;
  theirs: Note | null;
}

/** "just now", "5 min ago", or the local date and time. */
export function syncTime(seconds: number | null, now = Date.now()): string {
  if (seconds === null) return "never";
  const ago = Math.max(0, Math.round(now / 1000 - seconds));
  if (ago < 60) return "just now";
  if (ago < 3600) return `${Math.floor(ago / 60)} min ago`;
  return new Date(seconds * 1000).toLocaleString();
}

/** A locked vault is a state the Vault section already shows, not a sync failure. */
function lockedVault(e: string): boolean {
  return e.includes("file is not a database") || e.includes("Vault is locked");
}

/** A refusal of the session: it holds until someone signs in again. */
function sessionRefused(e: string): boolean {
  return e.startsWith("Authentication failed") || e === "Authentication required";
}

/** A failure the state still names but whose cause has gone: a refused session once someone has
 * signed in again (the next cycle runs under the new session); a locked vault once it is open,
 * or once nobody is signed in (signing in is then what is needed, and the screen says that). */
export function settled(e: string | null | undefined, signedIn: boolean | null, vaultOpen: boolean | null = null): boolean {
  if (!e) return false;
  if (sessionRefused(e)) return signedIn === true;
  if (lockedVault(e)) return vaultOpen === true || signedIn === false;
  return false;
}

/** The last automatic cycle's failure, unless a pull has gone through since. */
export function automaticProblem(s: SyncState | null, signedIn: boolean | null = null, vaultOpen: boolean | null = null): string {
  const a = s?.automatic;
  if (!a?.error || settled(a.error, signedIn, vaultOpen)) return "";
  if (a.last_run_at !== null && s!.last_pull_at !== null && s!.last_pull_at >= a.last_run_at) return "";
  return a.error;
}

/** Said instead of syncing while nobody is signed in: the sign-in is what stands in the way. */
export const SIGN_IN_TO_SYNC = "You are signed out. Sign in to sync.";

/** A press's failure whose cause has gone: a pull went through after it (`at`: the first
 * second after the press ended), or an automatic cycle ran cleanly since. */
export function pressOutlived(at: number, s: SyncState | null): boolean {
  if (!s) return false;
  if (s.last_pull_at !== null && s.last_pull_at >= at) return true;
  const a = s.automatic;
  return !!a && a.last_run_at !== null && a.last_run_at >= at && !a.error;
}

/** Why the last pull did not go through, for the person: a pull's words, not a push's. */
export function pullProblemText(e: string): string {
  if (lockedVault(e) || sessionRefused(e) || e.includes("pull deferred")) return syncProblemText(e);
  const words = inWords(e);
  return `The last pull did not go through, so changes from other devices have not arrived. ${words !== e ? words : "The Log panel has the details."}`;
}

/** The one-line summary beside the Sync section: what a person needs to know at a glance. */
export function syncBadge(s: SyncState | null, signedIn: boolean | null = null): string {
  if (!s) return "";
  if (s.syncing) return "syncing";
  const auto = automaticProblem(s, signedIn);
  if (auto && !lockedVault(auto) && !auto.includes("pull deferred")) return "error";
  for (const e of [s.error, s.pull_error])
    if (e && !e.includes("pull deferred") && !lockedVault(e) && !settled(e, signedIn)) return "error";
  if (s.pending_count > 0) return `${s.pending_count} pending`;
  return "";
}

/** What a sync failure means for the person at the screen, and what happens next. */
export function syncProblemText(e: string): string {
  if (e.includes("pull deferred")) {
    // What waits, and that it goes out first.
    const words = inWords(e);
    return words !== e
      ? words
      : "Changes made on this device are waiting to be sent. Changes from other devices are downloaded once they have gone out.";
  }
  if (lockedVault(e)) return "The vault is locked. Unlock it to sync.";
  if (e === "COVERAGE_CREDENTIAL_SYNC_DISABLED")
    return "Some identities hold passwords or keys and syncing credentials is turned off, so they stay on this device.";
  if (sessionRefused(e)) return "Your session has ended. Sign in again to sync.";
  if (e.startsWith("Network error"))
    return "The sync service cannot be reached. Your changes stay on this device and are sent when it is back.";
  if (e.startsWith("Server error"))
    return "The sync service did not take the changes just now. They stay on this device and are sent again on the next sync.";
  // The hosts the service refused three times: kept here, no longer holding pulls back.
  const refused = /^(\d+) local host change\(s\) rejected by server validation/.exec(e);
  if (refused) {
    const n = Number(refused[1]);
    return n === 1
      ? "The sync service refused a host change from this device. It stays here and is not synced; open the host, check it and save it again."
      : `The sync service refused ${counted(n, "host change")} from this device. They stay here and are not synced; open the hosts, check them and save them again.`;
  }
  // Cloud records past their bounds: left out, the rest of the pull was applied.
  if (e.startsWith("A cloud record was refused as invalid") || /^\d+ cloud records were refused as invalid/.test(e))
    return `${e}. Everything else from the cloud was brought to this device.`;
  if (e.startsWith("Rejected by server validation"))
    return "The sync service refused a change from this device. It stays here; open it, check it and save it again.";
  if (e.startsWith("Vault password change") || e.startsWith("Vault password changed") || e.startsWith("This account's vault"))
    return e;
  // A cause the whole interface knows (a full disk, a refused connection) is named.
  const shared = inWords(e);
  return shared !== e ? shared : "Sync did not finish. The Log panel has the details.";
}

/** "2 hosts, 1 group" — the unsent changes by kind. */
export function unsentText(u: Unsent): string {
  const parts: string[] = [];
  const add = (n: number, one: string, many: string) => {
    if (n > 0) parts.push(counted(n, one, many));
  };
  add(u.hosts, "host", "hosts");
  add(u.identities, "identity", "identities");
  add(u.groups, "group", "groups");
  add(u.snippets, "snippet", "snippets");
  add(u.notes, "note", "notes");
  add(u.settings, "settings change", "settings changes");
  let text = parts.length ? parts.join(", ") : "none";
  if (u.kept_here > 0) text += ` (${u.kept_here} kept on this device: credential sync is off)`;
  return text;
}

/** "2 hosts, 1 identity and 2 snippets" — what a pull removed, by kind; "" for nothing. */
export function removedText(r: Removed | null | undefined): string {
  if (!r) return "";
  const parts: string[] = [];
  if (r.hosts > 0) parts.push(counted(r.hosts, "host"));
  if (r.identities > 0) parts.push(counted(r.identities, "identity", "identities"));
  if (r.groups > 0) parts.push(counted(r.groups, "group"));
  if (r.snippets > 0) parts.push(counted(r.snippets, "snippet"));
  if (!parts.length) return "";
  const last = parts.pop()!;
  return parts.length ? `${parts.join(", ")} and ${last}` : last;
}

const CODES: Record<string, string> = {
  cas_conflict: "This note was changed on another device.",
  gone: "This note was deleted on another device.",
  limit_exceeded: "The server holds as many notes as it allows.",
};

export class SyncScreen {
  readonly el = h("div", { class: "kt-panel kt-sync" });
  private state: SyncState | null = null;
  private conflicts = new Map<string, NoteConflict>();
  private error = "";
  /** What the last press failed with, as the backend said it: its words go once the cause has. */
  private errorRaw = "";
  private pressFailed = false;
  /** The first second after the last failed press ended. */
  private pressAt = 0;
  private readonly reads = new Latest();

  constructor(
    private readonly onChange: (badge: string) => void,
    /** Whether someone is signed in now (null: not known yet). */
    private readonly signedIn: () => boolean | null = () => null,
    /** Whether the vault is open now (null: not known yet). */
    private readonly vaultOpen: () => boolean | null = () => null,
    /** Opens the record's editor (a refused change is fixed there). */
    private readonly edit: (type: string, id: string) => void = () => {},
    /** Why the page's first sync after a sign-in brought nothing, as the backend said it ("" if
     * it did): it can end before the pull, which then records no failure of its own. */
    private readonly firstSyncProblem: () => string = () => "",
  ) {
    for (const ev of ["sync:pushStart", "sync:pushDone", "sync:pullStart", "sync:pullDone", "sync:pullCompleted", "sync:cycleDone"])
      listen(ev, () => void this.load());
    listen<NoteConflict>("sync:noteConflict", (c) => {
      this.conflicts.set(c.id, c);
      this.render();
    });
  }

  async load(): Promise<void> {
    // Each sync event reads the state again: a slow reply from before the last change must not
    // put its error back over the newer state.
    const newest = this.reads.begin();
    try {
      const state = await invoke<SyncState>("sync_get_state");
      if (!newest()) return;
      this.state = state;
      // A press's failure goes with its cause: the badge and the words alike.
      if (this.errorRaw && (pressOutlived(this.pressAt, state) || settled(this.errorRaw, this.signedIn(), this.vaultOpen()))) {
        this.pressFailed = false;
        this.errorRaw = "";
      }
      if (!this.errorRaw) this.error = "";
    } catch (e) {
      if (!newest()) return;
      this.errorRaw = "";
      this.error = status.error(e, "Sync state");
    }
    this.onChange(this.pressFailed && !this.state?.syncing ? "error" : syncBadge(this.state, this.signedIn()));
    this.render();
  }

  /** Nobody is signed in: the press says so instead of naming what syncing would then meet. */
  private async signedOut(): Promise<boolean> {
    if (this.signedIn() !== false) return false;
    // A sign-in made elsewhere (another launch's link) may not have reached this page yet.
    if (await invoke<boolean>("auth_is_authenticated").catch(() => false)) return false;
    this.pressFailed = false;
    // Settled by the next sign-in, as a refused session is.
    this.failedPress("Authentication required");
    this.error = status.explain(SIGN_IN_TO_SYNC, "", "sync");
    this.render();
    return true;
  }

  private failedPress(raw: string): void {
    this.errorRaw = raw;
    this.pressAt = Math.floor(Date.now() / 1000) + 1;
  }

  private async run(btn: HTMLButtonElement, cmd: string, doing: string, done: string): Promise<void> {
    if (await this.signedOut()) return;
    let failed = "";
    let raw = "";
    await busy(
      btn,
      async () => {
        const r = await invoke<unknown>(cmd, { authToken: "" });
        status.info(typeof r === "number" ? `${done} (${r})` : done);
      },
      // A deferral reads as what waits and that it goes out first (the shared words).
      (e) => {
        raw = errorText(e);
        failed = status.error(e, doing);
      },
    );
    if (failed) this.failedPress(raw);
    // The command's own error stays in view: a refusal before the sync started (the generation
    // check) leaves no error in the sync state.
    await this.load();
    if (failed) {
      this.error = failed;
      this.render();
    }
  }

  /** Sends everything this device holds back, then pulls: what the automatic cycle does, now.
   * What it met is said in words. */
  private async syncNow(btn: HTMLButtonElement): Promise<void> {
    if (await this.signedOut()) return;
    let failed = "";
    let deferred = false;
    let synced = false;
    await busy(
      btn,
      async () => {
        await invoke<null>("vault_coverage_flush");
        synced = true;
      },
      (e) => {
        const raw = errorText(e);
        this.failedPress(raw);
        failed = status.explain(syncProblemText(raw), raw, "sync");
        deferred = raw.includes("pull deferred");
      },
    );
    // What the press met marks the section until its cause has gone: the pull it ran last may
    // have replaced the state's error with its own deferral.
    this.pressFailed = !!failed && !deferred;
    if (!failed) this.errorRaw = "";
    await this.load();
    // What the service refuses for good is no failure of this press: it is named, and stays.
    if (synced) status.info(keptHereText(this.state?.refused) || "Synced", "sync");
    if (failed) {
      this.error = failed;
      this.render();
    }
  }

  private render(): void {
    const s = this.state;
    const props = h("dl", { class: "kt-props" });
    if (s) {
      const auto = s.automatic;
      props.append(
        h("dt", {}, "Automatic sync"),
        h(
          "dd",
          { "data-sync": "automatic" },
          auto?.on ? `on, every 2 minutes — last run ${syncTime(auto.last_run_at)}` : "off: sign in to sync",
        ),
        h("dt", {}, "Last pull"),
        h("dd", { "data-sync": "last-pull" }, syncTime(s.last_pull_at)),
        h("dt", {}, "Last push"),
        h("dd", { "data-sync": "last-push" }, syncTime(s.last_push_at)),
        h("dt", {}, "Pending changes"),
        h("dd", { "data-sync": "pending" }, String(s.pending_count)),
      );
      if (s.unsent === null)
        props.append(
          h("dt", {}, "Not yet sent"),
          h("dd", { "data-sync": "unsent" }, this.signedIn() === false ? "sign in and unlock the vault to see" : "unlock the vault to see"),
        );
      else if (s.unsent && s.unsent.total > 0)
        props.append(h("dt", {}, "Not yet sent"), h("dd", { "data-sync": "unsent" }, unsentText(s.unsent)));
      const removed = removedText(s.removed);
      if (removed && s.removed) {
        const r = s.removed;
        const verb = r.hosts + r.identities + r.groups + r.snippets === 1 ? "was" : "were";
        props.append(
          h("dt", {}, "Removed by a pull"),
          h("dd", { "data-sync": "removed" }, `${syncTime(r.at)}: ${removed} that the cloud no longer has ${verb} removed from this device`),
        );
      }
      if (s.syncing) props.append(h("dt", {}, "Now"), h("dd", {}, "Syncing…"));
    }
    const [signedIn, vaultOpen] = [this.signedIn(), this.vaultOpen()];
    const autoErr = automaticProblem(s, signedIn, vaultOpen);
    const pressErr = this.error && !settled(this.errorRaw, signedIn, vaultOpen) ? this.error : "";
    // A pull's failure is said as a pull's: the state's error may be the same text.
    const pulled = s?.pull_error || this.firstSyncProblem();
    const pullErr = pulled && !settled(pulled, signedIn, vaultOpen) ? pulled : "";
    const stateErr = s?.error && s.error !== pullErr && !settled(s.error, signedIn, vaultOpen) ? syncProblemText(s.error) : "";
    const err = pressErr || stateErr;
    const now = h("button", { class: "kt-primary", "data-sync": "now" }, "Sync now");
    now.addEventListener("click", () => void this.syncNow(now));
    const pull = h("button", { "data-sync": "pull" }, "Pull now");
    pull.addEventListener("click", () => void this.run(pull, "sync_pull", "Pulling", "Pulled from the cloud"));
    const push = h("button", { "data-sync": "push" }, "Push everything");
    push.addEventListener("click", async () => {
      if (!(await confirmDialog("Push everything?", "Send every host, identity, group and snippet of this device to the cloud?", "Push")))
        return;
      void this.run(push, "sync_force_push_all_local", "Pushing", "Pushed to the cloud");
    });
    const restore = h("button", { class: "kt-danger", "data-sync": "force-pull" }, "Restore from cloud…");
    restore.addEventListener("click", async () => {
      const text =
        "Replace this device's hosts, identities, groups and snippets with the cloud's copy? Changes not yet synced are lost.";
      if (!(await confirmDialog("Restore from the cloud?", text, "Restore", true))) return;
      void this.run(restore, "sync_force_pull", "Restoring", "Restored from the cloud");
    });
    this.el.replaceChildren(
      h("h2", {}, "Sync"),
      props,
      autoErr
        ? h(
            "p",
            { class: autoErr.includes("pull deferred") ? "kt-sync-note" : "kt-error", "data-sync": "auto-error" },
            `Last automatic sync: ${syncProblemText(autoErr)}`,
          )
        : "",
      pullErr && !pressErr ? h("p", { class: "kt-error", "data-sync": "pull-error" }, pullProblemText(pullErr)) : "",
      err ? h("p", { class: "kt-error", role: "alert", "data-sync": "error" }, err) : "",
      h("div", { class: "kt-actions" }, now, pull, push, restore),
      this.renderRefused(),
      this.renderConflicts(),
    );
  }

  private renderRefused(): HTMLElement {
    const box = h("section", { class: "kt-refused", "data-sync": "refused" });
    const refused = this.state?.refused ?? [];
    if (!refused.length) return box;
    box.append(h("h3", {}, "Refused by the sync service"));
    for (const r of refused) {
      const row = h("div", { class: "kt-row", "data-refused": `${r.type}:${r.id}` }, h("p", { class: "kt-row-main" }, refusedText(r)));
      const edit = h("button", { "data-sync": "edit" }, "Edit");
      edit.addEventListener("click", () => this.edit(r.type, r.id));
      const actions = h("div", { class: "kt-row-actions" }, edit);
      if (r.type !== "host") {
        const drop = h("button", { "data-sync": "drop" }, "Drop the change");
        drop.addEventListener("click", () => void this.drop(drop, r));
        actions.append(drop);
      }
      row.append(actions);
      box.append(row);
    }
    return box;
  }

  private async drop(btn: HTMLButtonElement, r: Refused): Promise<void> {
    const what = kindOf(r.type);
    if (!(await confirmDialog("Drop the change?", `Drop this device's change to the ${what} “${r.label}”? The cloud's copy takes its place at the next sync.`, "Drop")))
      return;
    await busy(
      btn,
      async () => {
        await invoke<null>("sync_drop_queued_edit", { type: r.type, id: r.id });
        status.info(`Dropped the change to ${r.label}`);
      },
      (e) => status.error(e, "Dropping the change"),
    );
    await this.load();
  }

  private renderConflicts(): HTMLElement {
    const box = h("section", { class: "kt-conflicts", "data-sync": "conflicts" });
    if (!this.conflicts.size) return box;
    box.append(h("h3", {}, "Note conflicts"));
    for (const c of this.conflicts.values()) {
      const choices: [string, string][] = c.mine_pending_delete
        ? [["confirm_delete", "Delete anyway"], ["keep_theirs", "Keep theirs"]]
        : [["keep_mine", "Keep mine"], ["keep_theirs", "Keep theirs"], ["keep_both", "Keep both"]];
      const buttons = choices.map(([res, label]) => {
        const b = h("button", { "data-resolution": res }, label);
        b.addEventListener("click", () => void this.resolve(b, c, res));
        return b;
      });
      box.append(
        h(
          "div",
          { class: "kt-conflict", "data-note": c.id },
          h("p", {}, CODES[c.code] ?? c.message ?? c.code),
          h("div", { class: "kt-conflict-sides" },
            h("div", {}, h("strong", {}, "Mine"), h("pre", {}, c.mine_pending_delete ? "(deleted here)" : c.mine?.text ?? "")),
            h("div", {}, h("strong", {}, "Theirs"), h("pre", {}, c.theirs?.text ?? "(deleted there)")),
          ),
          h("div", { class: "kt-actions" }, ...buttons),
        ),
      );
    }
    return box;
  }

  private async resolve(btn: HTMLButtonElement, c: NoteConflict, resolution: string): Promise<void> {
    await busy(
      btn,
      async () => {
        await invoke("command_note_resolve_conflict", {
          id: c.id,
          resolution,
          theirs: c.theirs,
          forkId: resolution === "keep_both" ? crypto.randomUUID() : null,
          authToken: "",
        });
        this.conflicts.delete(c.id);
        status.info("Note conflict settled");
        this.render();
      },
      (e) => status.error(e, "Settling the note conflict"),
    );
  }
}

// Vault password screen: change the password (or upgrade the encryption) with the approval in
// the browser, reset the vault, follow a change made on another device, and settle the rows a
// change set aside. Every error is shown in words.
import { invoke, listen } from "../lib/api";
import { confirmDialog } from "../lib/dialog";
import { busy, field, h, settlePasswordError } from "../lib/dom";
import { inWords } from "../lib/errors";
import { counted, errorText, plainText } from "../lib/format";
import { Beginnings } from "../lib/beginnings";
import { Latest } from "../lib/latest";
import { status } from "../lib/status";

export interface GenerationState {
  cloud_vault_meta: unknown;
  requires_password: boolean;
  rotating: boolean;
  label: string | null;
  transition_kind: string | null;
  account: string | null;
  retired_vault_ids: string[];
}

interface QuarantineEntry {
  kind: string;
  id: string;
  label: string;
  deleted: boolean;
}

interface StageReply {
  state: string;
  untransformable?: unknown[];
  reencrypted?: number;
}

const POLL_MS = 3000;

const WORDS: Record<string, string> = {
  PASSWORD_TOO_SHORT: "The new password is too short: use at least 12 characters.",
  PASSWORD_TOO_WEAK: "The new password is too easy to guess: use a longer phrase.",
  COVERAGE_BUSY: "Another vault operation is running; try again in a moment.",
  COVERAGE_RESUME_REQUIRED: "Finish the interrupted command-coverage change first (Sync screen).",
  COVERAGE_ROTATION_INCOMPLETE: "Some encrypted commands could not be re-encrypted; the change was not committed.",
  VAULT_RESET_REJECTED: "The reset was rejected, cancelled or expired in the browser.",
};

/** The user's words for an error text of the rotation and reset commands. */
export function rotationErrorText(text: string): string {
  if (WORDS[text]) return WORDS[text];
  if (text.startsWith("Rotation request failed HTTP 5") || text.includes("network failure"))
    return "The server could not be reached; nothing was changed. Try again.";
  if (text.startsWith("Rotation request failed HTTP 4"))
    return "The server refused the request; nothing was changed. Try again, or send feedback from Settings if it keeps happening.";
  return inWords(text);
}

/** True when the receiver unlock refused to restore from the cloud because the local file holds
 * changes never sent ("N changes made on this device have not been sent. ..."). */
export function asksAboutUnsent(text: string): boolean {
  return /^\d+ changes made on this device have not been sent\. /.test(text);
}

/** True when a reset poll's error means the begun reset is gone and needs no cancel. */
export function resetIsOver(text: string): boolean {
  return text.includes("VAULT_RESET_REJECTED") || text.includes("approval in your browser") || text === "No active reset";
}

/** The line shown once every device's values are re-encrypted under the new password. */
export function approvedText(reencrypted: number): string {
  const done = reencrypted > 0 ? `${counted(reencrypted, "saved value")} re-encrypted` : "No saved value needed re-encrypting";
  return `Approved. ${done}; finish to switch every device.`;
}

/** What the stage reply asks of the user next. */
export function stageStep(reply: StageReply): "wait" | "acknowledge" | "ready" {
  if (reply.state === "ready") return "ready";
  if (reply.state === "needs_acknowledgement") return "acknowledge";
  return "wait";
}

export class RotationScreen {
  readonly el = h("div", { class: "kt-panel kt-rotation" });
  private timer: ReturnType<typeof setTimeout> | undefined;
  private rotationOpen = false;
  // A begun reset that is neither finished nor over.
  private resetOpen = false;
  // Counts the times the screen was left, so a create or begin that answers afterwards is undone.
  private visit = 0;
  // Changes and resets being begun (asked for, not answered yet).
  private readonly starting = new Beginnings();
  private readonly reads = new Latest();

  private notice = h("p", { class: "kt-notice", hidden: true });

  constructor(private readonly onUnlocked: () => void = () => {}) {
    listen<GenerationState>("vault:generationChanged", () => void this.load());
    listen<GenerationState>("vault:rotationNotice", (g) => this.showNotice(g));
  }

  /** A change or reset being begun or waited for: a redraw would take its form, and the wait
   * and Cancel under it, from the page while it still runs. It redraws once that ends. */
  private flowOpen(): boolean {
    return this.starting.running || this.rotationOpen || this.resetOpen;
  }

  async load(): Promise<void> {
    if (this.flowOpen()) return;
    this.stopPolling();
    const newest = this.reads.begin();
    let gen: GenerationState;
    let vault: string;
    try {
      [gen, vault] = await Promise.all([
        invoke<GenerationState>("vault_rotation_state", { refresh: false }),
        invoke<string>("vault_status"),
      ]);
    } catch (e) {
      if (!newest()) return;
      this.el.replaceChildren(
        h("h2", {}, "Vault password"),
        h("p", { class: "kt-error", role: "alert" }, status.error(rotationErrorText(errorText(e)), "Vault password")),
      );
      return;
    }
    if (!newest()) return;
    this.showNotice(gen);
    if (this.flowOpen()) return;
    if (gen.requires_password) this.renderFollower(gen);
    else if (vault === "unlocked") await this.renderUnlocked();
    else
      this.el.replaceChildren(
        h("h2", {}, "Vault password"),
        this.notice,
        h("p", {}, vault === "not_setup"
          ? "This device has no vault yet. Set one up on the Vault screen; its password can be changed here afterwards."
          : "Unlock the vault first to change its password or reset it."),
      );
  }

  private showNotice(g: GenerationState): void {
    this.notice.hidden = !g.rotating;
    this.notice.textContent = g.rotating
      ? `The vault password is being changed${g.label ? ` on ${g.label}` : " on another device"}; changes wait until it is done.`
      : "";
  }

  /** Leaving the screen ends what it began and did not finish: the open change is aborted and
   * a begun reset cancelled, so no request waits in the browser for a screen that is gone. */
  leave(): void {
    this.visit++;
    this.stopPolling();
    if (this.rotationOpen) {
      this.rotationOpen = false;
      invoke("vault_rotation_abort").then(
        () => status.info("Vault password change cancelled; nothing was changed"),
        (e) => status.error(rotationErrorText(errorText(e)), "Cancelling the change"),
      );
    }
    if (this.resetOpen) this.cancelReset();
  }

  private cancelReset(): void {
    this.resetOpen = false;
    invoke("vault_reset_cancel").then(
      () => status.info("Vault reset cancelled"),
      (e) => status.error(rotationErrorText(errorText(e)), "Cancelling the reset"),
    );
  }

  private stopPolling(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = undefined;
  }

  private errLine(): HTMLElement {
    return h("p", { class: "kt-error", role: "alert" });
  }

  // The form's own line says it in words alone (the form names what was being done); the status
  // log keeps what was being done in front.
  private fail(err: HTMLElement, what: string) {
    return (x: unknown) => {
      const raw = errorText(x);
      const words = rotationErrorText(raw);
      status.explain(`${what}: ${words}`, raw, "rotation");
      err.textContent = words;
    };
  }

  // ---- another device changed the password ----
  private renderFollower(g: GenerationState): void {
    const pw = h("input", { type: "password", required: true, autocomplete: "current-password", name: "new-password" });
    const old = h("input", { type: "password", autocomplete: "off", name: "old-password" });
    const err = this.errLine();
    const btn = h("button", { class: "kt-primary", type: "submit" }, "Unlock with the new password");
    const remembered = h("button", { type: "button" }, "Try the remembered password");
    // Offered once the unlock has said which unsent changes a restore would leave behind.
    const without = h(
      "button",
      { type: "button", class: "kt-danger", hidden: true, "data-kt": "restore-without-unsent" },
      "Restore from the cloud without them",
    );
    const who = g.label ? ` on ${g.label}` : " on another device";
    const what = g.transition_kind === "reset" ? "The vault was reset" : "The vault password was changed";
    remembered.addEventListener("click", () =>
      void busy(remembered, async () => {
        const ok = await invoke<boolean>("vault_unlock_rotated_remembered");
        if (!ok) throw new Error("The remembered password does not open the new vault; type the new password.");
        status.info("Vault unlocked with the new password");
        this.onUnlocked();
        await this.load();
      }, this.fail(err, "Unlocking with the remembered password")),
    );
    const f = h(
      "form",
      { class: "kt-form", "data-kt": "rotation-follower" },
      h("h2", {}, "Enter the new vault password"),
      h("p", {}, `${what}${who}. Enter the new password to keep using your saved credentials here.`),
      field("New vault password", pw),
      field(
        "Previous password (optional)",
        old,
        "Lets this device re-encrypt what it holds locally; leave it empty to restore from the cloud.",
      ),
      err,
      h("div", { class: "kt-actions" }, btn, remembered, without),
    );
    const unlock = (b: HTMLButtonElement, restoreWithoutUnsent: boolean) => {
      err.textContent = "";
      without.hidden = true;
      status.resolve("rotation");
      const failed = this.fail(err, "Unlocking with the new password");
      void busy(b, async () => {
        await invoke("vault_unlock_rotated", { password: pw.value, oldPassword: old.value || null, restoreWithoutUnsent });
        pw.value = "";
        old.value = "";
        status.info("Vault unlocked with the new password");
        this.onUnlocked();
        await this.load();
      }, (x) => {
        failed(x);
        if (asksAboutUnsent(errorText(x))) {
          without.hidden = false;
          old.focus();
        }
      });
    };
    f.addEventListener("submit", (e) => {
      e.preventDefault();
      unlock(btn, false);
    });
    without.addEventListener("click", async () => {
      const text =
        "The changes made on this device stay in a copy of its old file, but this device will not use or send them. Its hosts, identities, groups and snippets come from the cloud.";
      if (!(await confirmDialog("Restore from the cloud without them?", text, "Restore without them", true))) return;
      unlock(without, true);
    });
    this.el.replaceChildren(this.notice, f);
    pw.focus();
  }

  // ---- change password, reset, quarantine ----
  private async renderUnlocked(): Promise<void> {
    const quarantine = await this.quarantineView();
    if (this.flowOpen()) return;
    this.el.replaceChildren(h("h2", {}, "Vault password"), this.notice, this.changeForm(), this.resetForm(), quarantine);
  }

  private changeForm(): HTMLElement {
    const current = h("input", { type: "password", required: true, autocomplete: "current-password", name: "current" });
    const next = h("input", { type: "password", required: true, autocomplete: "new-password", name: "next" });
    const again = h("input", { type: "password", required: true, autocomplete: "new-password", name: "again" });
    const err = this.errLine();
    const btn = h("button", { class: "kt-primary", type: "submit" }, "Change password");
    const upgrade = h("button", { type: "button" }, "Upgrade encryption only");
    const wait = h("div", { class: "kt-approval", hidden: true });
    const f = h(
      "form",
      { class: "kt-form", "data-kt": "rotation-change" },
      h("h3", {}, "Change the vault password"),
      h("p", {}, "Every device of this account will ask for the new password. The change is approved in your browser first."),
      field("Current password", current),
      field("New password", next),
      field("Repeat the new password", again),
      err,
      h("div", { class: "kt-actions" }, btn, upgrade),
      wait,
    );
    settlePasswordError(err, next, again);
    const start = (isUpgrade: boolean, b: HTMLButtonElement) => {
      err.textContent = "";
      status.resolve("rotation");
      if (!isUpgrade && next.value !== again.value) {
        err.textContent = "The two new passwords differ.";
        return;
      }
      void busy(b, async () => {
        const visit = this.visit;
        let left = false;
        await this.starting.run(
          () =>
            invoke<{ approval_url: string; pairing_code?: string }>("vault_rotation_create", {
              currentPassword: current.value,
              newPassword: isUpgrade ? current.value : next.value,
              upgrade: isUpgrade,
            }),
          (reply) => {
            current.value = next.value = again.value = "";
            this.rotationOpen = true;
            if (visit !== this.visit) {
              // The screen was left while the change was being created (a return meanwhile
              // found it starting and drew nothing).
              left = true;
              this.leave();
              return;
            }
            this.waitForApproval(wait, err, reply.approval_url, reply.pairing_code ?? null);
          },
        );
        if (left) void this.load();
      }, this.fail(err, "Changing the vault password"));
    };
    f.addEventListener("submit", (e) => {
      e.preventDefault();
      start(false, btn);
    });
    upgrade.addEventListener("click", () => start(true, upgrade));
    return f;
  }

  private waitForApproval(box: HTMLElement, err: HTMLElement, url: string, code: string | null): void {
    const cancel = h("button", { type: "button", "data-kt": "rotation-cancel" }, "Cancel");
    const line = h("p", { class: "kt-wait" }, "Waiting for your approval in the browser…");
    const ack = h("label", { class: "kt-check", hidden: true }, h("input", { type: "checkbox" }), "Some devices cannot read the new format yet; change anyway");
    const commit = h("button", { class: "kt-primary", hidden: true, "data-kt": "rotation-commit" }, "Finish the change");
    box.hidden = false;
    box.replaceChildren(
      h("p", {}, "Approve the change on the page that opened in your browser:"),
      h("p", {}, h("code", { class: "kt-approval-url" }, url)),
      code ? h("p", {}, "Pairing code: ", h("strong", {}, code)) : h("span"),
      line,
      ack,
      h("div", { class: "kt-actions" }, commit, cancel),
    );
    const ackBox = ack.querySelector("input") as HTMLInputElement;
    cancel.addEventListener("click", () =>
      void busy(cancel, async () => {
        this.stopPolling();
        await invoke("vault_rotation_abort");
        this.rotationOpen = false;
        status.info("Vault password change cancelled; nothing was changed");
        await this.load();
      }, this.fail(err, "Cancelling the change")),
    );
    commit.addEventListener("click", () =>
      void busy(commit, async () => {
        await invoke("vault_rotation_commit");
        this.rotationOpen = false;
        status.info("Vault password changed");
        await this.load();
      }, this.fail(err, "Finishing the change")),
    );
    const poll = async () => {
      try {
        const reply = await invoke<StageReply>("vault_rotation_stage", { acknowledgeDevices: ackBox.checked });
        const step = stageStep(reply);
        if (step === "ready") {
          line.textContent = approvedText(reply.reencrypted ?? 0);
          ack.hidden = true;
          commit.hidden = false;
          return;
        }
        if (step === "acknowledge") {
          ack.hidden = false;
          line.textContent = "Confirm that older devices may lose access, then wait for the next check.";
        }
      } catch (e) {
        err.textContent = status.error(rotationErrorText(errorText(e)), "Waiting for approval", "rotation");
      }
      if (this.rotationOpen) this.timer = setTimeout(() => void poll(), POLL_MS);
    };
    this.timer = setTimeout(() => void poll(), POLL_MS);
  }

  private resetForm(): HTMLElement {
    const pw = h("input", { type: "password", required: true, autocomplete: "new-password", name: "reset-password" });
    const again = h("input", { type: "password", required: true, autocomplete: "new-password", name: "reset-again" });
    const err = this.errLine();
    const btn = h("button", { type: "submit", class: "kt-danger" }, "Reset the vault");
    const wait = h("div", { class: "kt-approval", hidden: true });
    const f = h(
      "form",
      { class: "kt-form", "data-kt": "rotation-reset" },
      h("h3", {}, "Reset the vault"),
      h("p", {}, "Forgotten the password everywhere? A reset starts an empty vault: every saved password and key of this account is erased."),
      field("New password", pw),
      field("Repeat the new password", again),
      err,
      h("div", { class: "kt-actions" }, btn),
      wait,
    );
    settlePasswordError(err, pw, again);
    f.addEventListener("submit", (e) => {
      e.preventDefault();
      err.textContent = "";
      status.resolve("rotation");
      if (pw.value !== again.value) {
        err.textContent = "The two passwords differ.";
        return;
      }
      void busy(btn, async () => {
        const visit = this.visit;
        let left = false;
        await this.starting.run(
          () =>
            invoke<{ state: string; approval_url?: string; pairing_code?: string }>("vault_reset_begin", {
              password: pw.value,
              timeoutMinutes: 15,
            }),
          (reply) => {
            pw.value = again.value = "";
            if (visit !== this.visit) {
              // The screen was left while the reset was being begun.
              left = true;
              this.cancelReset();
              return;
            }
            this.resetOpen = true;
            this.waitForReset(wait, err, reply);
          },
        );
        if (left) void this.load();
      }, this.fail(err, "Resetting the vault"));
    });
    return f;
  }

  private waitForReset(box: HTMLElement, err: HTMLElement, begun: { state: string; approval_url?: string; pairing_code?: string }): void {
    const line = h("p", { class: "kt-wait" }, begun.state === "legacy" ? "Resetting…" : "Waiting for your approval in the browser…");
    const cancel = h("button", { type: "button", "data-kt": "reset-cancel" }, "Cancel");
    box.hidden = false;
    box.replaceChildren(
      begun.approval_url ? h("p", {}, h("code", { class: "kt-approval-url" }, begun.approval_url)) : h("span"),
      begun.pairing_code ? h("p", {}, "Pairing code: ", h("strong", {}, begun.pairing_code)) : h("span"),
      line,
      h("div", { class: "kt-actions" }, cancel),
    );
    let open = true;
    cancel.addEventListener("click", () =>
      void busy(cancel, async () => {
        open = false;
        this.resetOpen = false;
        this.stopPolling();
        await invoke("vault_reset_cancel");
        status.info("Vault reset cancelled");
        await this.load();
      }, this.fail(err, "Cancelling the reset")),
    );
    const poll = async () => {
      try {
        const reply = await invoke<{ state: string; pull_error?: string | null }>("vault_reset_poll");
        if (reply.state === "finished") {
          open = false;
          this.resetOpen = false;
          status.info(reply.pull_error ? `Vault reset; the next sync will fetch the rest (${reply.pull_error})` : "Vault reset");
          await this.load();
          return;
        }
      } catch (e) {
        // Every error ends the waiting; a refused, expired or cancelled request is over, so
        // nothing is left to cancel (the button goes).
        const text = errorText(e);
        err.textContent = rotationErrorText(text);
        status.error(rotationErrorText(text), "Waiting for the reset");
        if (resetIsOver(text)) {
          cancel.hidden = true;
          this.resetOpen = false;
        }
        return;
      }
      if (open) this.timer = setTimeout(() => void poll(), POLL_MS);
    };
    // The fallback path applies on its first poll: ask at once, then every few seconds.
    void poll();
  }

  private async quarantineView(): Promise<HTMLElement> {
    const box = h("div", { class: "kt-quarantine", "data-kt": "rotation-quarantine" });
    let rows: QuarantineEntry[];
    try {
      rows = await invoke<QuarantineEntry[]>("vault_rotation_quarantine");
    } catch (e) {
      box.append(h("p", { class: "kt-error" }, plainText(rotationErrorText(errorText(e)))));
      return box;
    }
    if (!rows.length) return box;
    const err = this.errLine();
    const requeue = h("button", { class: "kt-primary" }, "Send them again");
    const drop = h("button", {}, "Discard them");
    for (const [b, again] of [
      [requeue, true],
      [drop, false],
    ] as [HTMLButtonElement, boolean][])
      b.addEventListener("click", () =>
        void busy(b, async () => {
          await invoke("vault_rotation_resolve_quarantine", { requeue: again });
          status.info(again ? "Set-aside changes will be sent again" : "Set-aside changes discarded");
          await this.load();
        }, this.fail(err, "Settling the set-aside changes")),
      );
    box.append(
      h("h3", {}, "Changes set aside by the password change"),
      h("p", {}, "These edits were waiting to be sent when the vault password changed."),
      h("ul", {}, ...rows.map((r) => h("li", {}, `${r.kind === "host" ? "Host" : "Note"} ${r.label}${r.deleted ? " (deleted)" : ""}`))),
      err,
      h("div", { class: "kt-actions" }, requeue, drop),
    );
    return box;
  }
}

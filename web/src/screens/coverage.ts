// Vault coverage panel (inside the vault screen): whether commands and snippets are end-to-end
// encrypted, the switch to it (with the startup-command confirmation), pending uploads, the
// conflict choice after a switch, and restore of commands this device can no longer open.
import { invoke } from "../lib/api";
import { busy, h } from "../lib/dom";
import { errorText } from "../lib/format";
import { coverageErrorText, coverageState, STATE_TEXT, type CoverageStatus } from "../lib/coverage";
import { status } from "../lib/status";

/** A queued change that stays on this device, in words. */
export function keptText(type: string, label: string, damaged: boolean): string {
  return damaged
    ? `The change to the ${type} “${label}” cannot be read and is not sent. Edit the ${type} and save it again, or drop the change.`
    : `The sync service refuses the change to the ${type} “${label}”; it stays on this device. Edit the ${type} and save it again, or drop the change.`;
}

interface ScalarConfirmation {
  state: "scalar_confirmation";
  hosts: { id: string; label: string }[];
}

export class CoveragePanel {
  readonly el = h("section", { class: "kt-coverage", "aria-label": "Command encryption" });
  private err = h("p", { class: "kt-error", role: "alert" });

  /** `edit` opens a record's editor: a change the sync service refuses is fixed there. */
  constructor(private readonly edit: (type: string, id: string) => void = () => {}) {}

  async load(): Promise<void> {
    this.err.textContent = "";
    let s: CoverageStatus;
    try {
      s = await invoke<CoverageStatus>("vault_coverage_status");
    } catch (e) {
      this.el.replaceChildren(
        h("h3", {}, "Command encryption"),
        h("p", { class: "kt-error", role: "alert" }, this.words(e, "Reading the command encryption status")),
      );
      return;
    }
    this.render(s);
  }

  private words(e: unknown, what: string): string {
    return status.error(coverageErrorText(errorText(e)), what);
  }

  // `run` resolving to false keeps what it put on screen instead of reloading the panel.
  private button(label: string, what: string, run: () => Promise<unknown>, primary = false): HTMLButtonElement {
    const b = h("button", { class: primary ? "kt-primary" : "", "data-coverage": label }, label);
    b.addEventListener("click", () =>
      void busy(b, async () => {
        this.err.textContent = "";
        if ((await run()) !== false) await this.load();
      }, (x) => (this.err.textContent = this.words(x, what))),
    );
    return b;
  }

  private render(s: CoverageStatus): void {
    const state = coverageState(s);
    const rows: (HTMLElement | null)[] = [
      h("h3", {}, "Command encryption"),
      h("p", { class: "kt-coverage-state", "data-state": state }, STATE_TEXT[state]),
    ];
    const snippets = (s.pending_snippets ?? []).map((e) => ({ ...e, type: "snippet", held: false }));
    const pending = [
      ...(s.pending_hosts ?? []),
      ...[...(s.pending_entities ?? []), ...snippets].map((e) => ({
        ...e,
        label: `${e.label} (${e.type}${e.held ? ", kept on this device while credential sync is off" : ""}${
          e.refused ? ", refused by the sync service" : ""
        }${e.damaged ? ", cannot be read" : ""})`,
      })),
    ];
    if (pending.length)
      rows.push(
        h("p", {}, `Waiting to be uploaded: ${pending.map((p) => (p.deleted ? `${p.label} (deleted)` : p.label)).join(", ")}`),
      );
    const blocking = s.readiness?.blocking_devices ?? [];
    if (state === "off" && s.readiness && !s.readiness.ready)
      rows.push(
        h("p", {}, `Not every device is ready${blocking.length ? `: ${blocking.map((d) => `${d.platform ?? "?"} ${d.version ?? ""}`.trim()).join(", ")}` : ""}.`),
      );
    const actions = h("div", { class: "kt-actions" });
    if (pending.length) actions.append(this.button("Upload pending changes", "Uploading pending changes", () => invoke("vault_coverage_flush")));
    if (state === "off") actions.append(this.button("Encrypt commands end-to-end", "Switching to encrypted commands", () => this.begin(false), true));
    if (state === "migrating") {
      actions.append(this.button("Resume", "Resuming the switch", () => invoke("vault_coverage_migrate", { action: "resume", confirmScalar: false }), true));
      actions.append(this.button("Cancel the switch", "Cancelling the switch", () => invoke("vault_coverage_migrate", { action: "abort", confirmScalar: false })));
    }
    if (state === "irreversible")
      actions.append(this.button("Finish", "Finishing the switch", () => invoke("vault_coverage_migrate", { action: "resume", confirmScalar: false }), true));
    if (state === "recovery") {
      actions.append(this.button("Keep mine", "Keeping this device's edits", () => invoke("vault_coverage_resolve", { keepMine: true }), true));
      actions.append(this.button("Use the cloud's", "Taking the cloud's versions", () => invoke("vault_coverage_resolve", { keepMine: false })));
      actions.append(this.button("Keep both", "Keeping both versions", () => invoke("vault_coverage_resolve", { keepMine: false, keepBoth: true })));
    }
    rows.push(actions);
    // What stays on this device until it is edited or dropped; the switch waits for it.
    for (const e of [...(s.pending_entities ?? []), ...snippets].filter((x) => x.refused || x.damaged)) {
      const edit = h("button", { "data-coverage": "edit" }, "Edit");
      edit.addEventListener("click", () => this.edit(e.type, e.id));
      rows.push(
        h("div", { class: "kt-row", "data-kept": `${e.type}:${e.id}` },
          h("div", { class: "kt-row-main" }, keptText(e.type, e.label, !!e.damaged)),
          h("div", { class: "kt-row-actions" },
            edit,
            this.button("Drop the change", `Dropping the change to ${e.label}`, () =>
              invoke("sync_drop_queued_edit", { type: e.type, id: e.id }))),
        ),
      );
    }
    for (const r of s.recoverable_commands ?? []) {
      const label = typeof r.label === "string" ? r.label : r.id;
      rows.push(
        h("div", { class: "kt-row" },
          h("div", { class: "kt-row-main" }, `A command of ${label} cannot be opened here; an earlier version can be restored.`),
          h("div", { class: "kt-row-actions" },
            this.button("Restore", `Restoring ${label}`, () => invoke("vault_coverage_restore", { store: r.store, id: r.id }))),
        ),
      );
    }
    rows.push(this.err);
    this.el.replaceChildren(...rows.filter((r): r is HTMLElement => r !== null));
  }

  private async begin(confirm: boolean): Promise<boolean> {
    const r = await invoke<ScalarConfirmation | Record<string, unknown>>("vault_coverage_migrate", { action: "begin", confirmScalar: confirm });
    if (r && (r as ScalarConfirmation).state === "scalar_confirmation") {
      const hosts = (r as ScalarConfirmation).hosts;
      const ok = this.button("Copy and continue", "Switching to encrypted commands", () => this.begin(true), true);
      const back = this.button("Not now", "Reading the command encryption status", async () => true);
      this.el.replaceChildren(
        h("h3", {}, "Command encryption"),
        h("p", {}, `These hosts have a single startup command that will be copied into their list of startup commands: ${hosts.map((x) => x.label).join(", ")}.`),
        h("div", { class: "kt-actions" }, ok, back),
        this.err,
      );
      return false;
    }
    status.info("Commands and snippets are now end-to-end encrypted");
    return true;
  }
}

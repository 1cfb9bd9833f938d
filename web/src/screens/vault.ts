// Vault screen: set-up, unlock (password or keychain), remember in keychain, lock.
import { invoke } from "../lib/api";
import { busy, field, h } from "../lib/dom";
import { errorText, vaultErrorText } from "../lib/format";
import { status } from "../lib/status";
import { CoveragePanel } from "./coverage";

export class VaultScreen {
  readonly el = h("div", { class: "kt-panel" });
  state = "";
  private coverage = new CoveragePanel();

  constructor(private readonly onChange: (state: string) => void) {}

  async load(): Promise<void> {
    try {
      this.state = await invoke<string>("vault_status");
    } catch (e) {
      this.state = "";
      this.el.replaceChildren(h("h2", {}, "Vault"), h("p", { class: "kt-error" }, status.error(e, "Vault status")));
      return;
    }
    this.onChange(this.state);
    if (this.state === "not_setup") this.renderSetup();
    else if (this.state === "locked") this.renderUnlock();
    else this.renderUnlocked();
    if (this.state !== "not_setup") {
      this.el.append(this.coverage.el);
      await this.coverage.load();
    }
  }

  private errLine() {
    return h("p", { class: "kt-error", role: "alert" });
  }

  private renderSetup(): void {
    const pw = h("input", { type: "password", required: true, autocomplete: "new-password" });
    const again = h("input", { type: "password", required: true, autocomplete: "new-password" });
    const timeout = h("input", { type: "number", min: 1, value: "15" });
    const remember = h("input", { type: "checkbox" });
    const err = this.errLine();
    const btn = h("button", { class: "kt-primary", type: "submit" }, "Create vault");
    const f = h(
      "form",
      { class: "kt-form" },
      h("h2", {}, "Set up the vault"),
      h("p", {}, "The vault keeps host passwords and keys encrypted. Choose a password of at least 12 characters; it cannot be recovered."),
      field("Vault password", pw),
      field("Repeat the password", again),
      field("Lock after (minutes)", timeout),
      h("label", { class: "kt-check" }, remember, "Remember the password in the system keychain"),
      err,
      h("div", { class: "kt-actions" }, btn),
    );
    f.addEventListener("submit", (e) => {
      e.preventDefault();
      err.textContent = "";
      if (pw.value !== again.value) {
        err.textContent = "The two passwords differ.";
        return;
      }
      void busy(btn, async () => {
        const minutes = Math.max(1, Number(timeout.value) || 15);
        await invoke("vault_create", { password: pw.value, timeoutMinutes: minutes });
        if (remember.checked) await this.remember(pw.value);
        status.info("Vault created and unlocked");
        await this.load();
      }, (x) => (err.textContent = status.error(vaultErrorText(errorText(x)), "Creating the vault")));
    });
    this.el.replaceChildren(f);
    pw.focus();
  }

  private async remember(password: string): Promise<void> {
    try {
      await invoke("keychain_set_password", { password });
    } catch (e) {
      status.error(e, "Saving the password in the keychain");
    }
  }

  private renderUnlock(): void {
    const pw = h("input", { type: "password", required: true, autocomplete: "current-password" });
    const remember = h("input", { type: "checkbox" });
    const err = this.errLine();
    const btn = h("button", { class: "kt-primary", type: "submit" }, "Unlock");
    const kc = h("button", { type: "button" }, "Unlock with keychain");
    kc.addEventListener("click", () =>
      void busy(kc, async () => {
        const ok = await invoke<boolean>("vault_unlock_with_keychain");
        if (!ok) throw new Error("No password is remembered in the keychain, or it no longer opens the vault");
        status.info("Vault unlocked");
        await this.load();
      }, (x) => (err.textContent = status.error(x, "Unlocking with the keychain"))),
    );
    const f = h(
      "form",
      { class: "kt-form" },
      h("h2", {}, "Unlock the vault"),
      field("Vault password", pw),
      h("label", { class: "kt-check" }, remember, "Remember in the system keychain"),
      err,
      h("div", { class: "kt-actions" }, btn, kc),
    );
    f.addEventListener("submit", (e) => {
      e.preventDefault();
      err.textContent = "";
      void busy(btn, async () => {
        await invoke("vault_unlock", { password: pw.value });
        if (remember.checked) await this.remember(pw.value);
        status.info("Vault unlocked");
        await this.load();
      }, (x) => (err.textContent = status.error(x, "Unlocking the vault")));
    });
    this.el.replaceChildren(f);
    pw.focus();
  }

  private renderUnlocked(): void {
    const err = this.errLine();
    const lock = h("button", { class: "kt-primary" }, "Lock now");
    lock.addEventListener("click", () =>
      void busy(lock, async () => {
        await invoke("vault_lock");
        status.info("Vault locked");
        await this.load();
      }, (x) => (err.textContent = status.error(x, "Locking the vault"))),
    );
    const forget = h("button", {}, "Forget the keychain password");
    forget.addEventListener("click", () =>
      void busy(forget, async () => {
        await invoke("keychain_delete_password");
        status.info("Removed the vault password from the keychain");
      }, (x) => (err.textContent = status.error(x, "Removing the keychain password"))),
    );
    this.el.replaceChildren(
      h("h2", {}, "Vault"),
      h("p", {}, "The vault is unlocked."),
      err,
      h("div", { class: "kt-actions" }, lock, forget),
    );
  }
}

// Vault screen: set-up, unlock (password or keychain), remember in keychain, lock.
import { invoke } from "../lib/api";
import { busy, field, h, settlePasswordError } from "../lib/dom";
import { errorText, plainText, vaultErrorText } from "../lib/format";
import { status } from "../lib/status";
import { CoveragePanel } from "./coverage";

export class VaultScreen {
  readonly el = h("div", { class: "kt-panel" });
  state = "";
  /** The state whose screen is drawn. */
  private shown = "";
  private coverage: CoveragePanel;

  constructor(
    private readonly onChange: (state: string) => void,
    /** Opens the sign-in screen (the vault is account work). */
    private readonly signIn: () => void = () => {},
    /** True while nobody is signed in: setting up or unlocking would be refused. */
    private readonly signedOut: () => boolean = () => false,
    /** Opens a record's editor (a change the sync service refuses is fixed there). */
    edit: (type: string, id: string) => void = () => {},
  ) {
    this.coverage = new CoveragePanel(edit);
  }

  private renderSignedOut(): void {
    this.state = this.shown = "signed_out";
    this.onChange(this.state);
    this.el.replaceChildren(
      h("h2", {}, "Vault"),
      h("p", {}, "Sign in first: the vault belongs to your account and opens once you are signed in."),
      h("div", { class: "kt-actions" }, h("button", { class: "kt-primary", onclick: () => this.signIn() }, "Sign in")),
    );
  }

  async load(): Promise<void> {
    if (this.signedOut()) return this.renderSignedOut();
    try {
      this.state = await invoke<string>("vault_status");
    } catch (e) {
      const text = errorText(e);
      this.state = this.shown = "";
      if (/^Not (authenticated|logged in)$/.test(text)) return this.renderSignedOut();
      this.el.replaceChildren(h("h2", {}, "Vault"), h("p", { class: "kt-error" }, status.explain(`Vault status: ${plainText(text)}`, text, "vault")));
      return;
    }
    this.onChange(this.state);
    // Reloads come from events and buttons alike: finding the same state keeps its form, with what
    // was typed and an unlock still under way, whose answer goes to that form's error line.
    const keep = this.state === this.shown && (this.state === "locked" || this.state === "not_setup");
    if (!keep) {
      this.shown = this.state;
      if (this.state === "not_setup") this.renderSetup();
      else if (this.state === "locked") this.renderUnlock();
      else this.renderUnlocked();
      if (this.state !== "not_setup") this.el.append(this.coverage.el);
    }
    if (this.state !== "not_setup") await this.coverage.load();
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
    settlePasswordError(err, pw, again);
    f.addEventListener("submit", (e) => {
      e.preventDefault();
      err.textContent = "";
      status.resolve("vault");
      if (pw.value !== again.value) {
        err.textContent = "The two passwords differ.";
        return;
      }
      void busy(btn, async () => {
        const minutes = Math.max(1, Number(timeout.value) || 15);
        await invoke("vault_create", { password: pw.value, timeoutMinutes: minutes });
        if (remember.checked) await this.remember(pw.value, err);
        status.info("Vault created and unlocked", "vault");
        await this.load();
      }, (x) => (err.textContent = status.error(vaultErrorText(errorText(x)), "Creating the vault", "vault")));
    });
    this.el.replaceChildren(f);
    pw.focus();
  }

  /** Saves the password in the keychain; a refusal is said (no Secret Service, for one) without undoing the unlock. */
  private async remember(password: string, err: HTMLElement): Promise<void> {
    try {
      await invoke("keychain_set_password", { password });
    } catch (e) {
      err.textContent = status.explain(
        "The password could not be saved in the system keychain (is a keyring such as GNOME Keyring running?). The vault is open; next time, type the password.",
        errorText(e),
        "vault",
      );
      // Seen on the next screen as well, since the form goes away.
      this.keychainNotice = err.textContent;
    }
  }

  private keychainNotice = "";

  private renderUnlock(): void {
    this.el.replaceChildren(this.unlockForm());
    this.el.querySelector<HTMLInputElement>("input[type=password]")?.focus();
  }

  /** The unlock form, also shown in place of the host list while the vault is locked. */
  unlockForm(heading = "Unlock the vault", intro = ""): HTMLElement {
    const pw = h("input", { type: "password", required: true, autocomplete: "current-password" });
    const remember = h("input", { type: "checkbox" });
    const err = this.errLine();
    const btn = h("button", { class: "kt-primary", type: "submit" }, "Unlock");
    const kc = h("button", { type: "button" }, "Unlock with keychain");
    // Deriving the key takes a moment on slow machines: say that it is working.
    const working = h("p", { class: "kt-working", hidden: true }, h("progress", {}), " Unlocking…");
    const during = async (fn: () => Promise<void>) => {
      const t = window.setTimeout(() => (working.hidden = false), 300);
      try {
        await fn();
      } finally {
        clearTimeout(t);
        working.hidden = true;
      }
    };
    kc.addEventListener("click", () =>
      void busy(kc, () => during(async () => {
        err.textContent = "";
        status.resolve("vault");
        const ok = await invoke<boolean>("vault_unlock_with_keychain");
        if (!ok) throw new Error("No password is remembered in the keychain, or it no longer opens the vault");
        status.info("Vault unlocked", "vault");
        await this.load();
        this.onUnlocked?.();
      }), (x) => (err.textContent = status.error(x, "Unlocking with the keychain", "vault"))),
    );
    const f = h(
      "form",
      { class: "kt-form kt-unlock" },
      h("h2", {}, heading),
      intro ? h("p", {}, intro) : null,
      field("Vault password", pw),
      h("label", { class: "kt-check" }, remember, "Remember in the system keychain"),
      working,
      err,
      h("div", { class: "kt-actions" }, btn, kc),
    );
    f.addEventListener("submit", (e) => {
      e.preventDefault();
      err.textContent = "";
      status.resolve("vault");
      if (!pw.value) {
        err.textContent = "Enter the vault password.";
        return pw.focus();
      }
      void busy(btn, () => during(async () => {
        await invoke("vault_unlock", { password: pw.value });
        if (remember.checked) await this.remember(pw.value, err);
        status.info("Vault unlocked", "vault");
        await this.load();
        this.onUnlocked?.();
      }), (x) => (err.textContent = status.error(x, "Unlocking the vault", "vault")));
    });
    return f;
  }

  /** Called after an unlock from any form (the host list reloads). */
  onUnlocked?: () => void;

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
    const notice = this.keychainNotice ? h("p", { class: "kt-notice" }, this.keychainNotice) : null;
    this.keychainNotice = "";
    this.el.replaceChildren(
      h("h2", {}, "Vault"),
      h("p", {}, "The vault is unlocked."),
      notice ?? "",
      err,
      h("div", { class: "kt-actions" }, lock, forget),
    );
  }
}

// The pairing notice: while this device waits for approval in the browser, whichever screen is
// in front shows the pairing code and SSH fingerprint to compare there. It stays until the user
// closes it or a sign-in or sign-out happens.
import { invoke, listen, sh } from "../lib/api";
import { h } from "../lib/dom";
import { meshDevicesUrl, type PairingNotice as Pairing } from "../lib/mesh";
import { status } from "../lib/status";

export class PairingNotice {
  readonly el = h("aside", { class: "kt-pairing", role: "status", "aria-live": "polite", hidden: true });
  private code = h("code", { class: "kt-mono kt-pairing-code" });
  private fp = h("code", { class: "kt-mono kt-pairing-fp" });
  private copyBtn = h("button", { type: "button", class: "kt-pairing-copy" }, "Copy code");

  constructor() {
    const review = h("button", { type: "button", class: "kt-primary kt-pairing-review" }, "Review Mesh devices");
    const close = h("button", { type: "button", class: "kt-link kt-pairing-close", "aria-label": "Close" }, "×");
    this.copyBtn.addEventListener("click", () => void this.copy());
    review.addEventListener("click", () => void this.review());
    close.addEventListener("click", () => this.close());
    this.el.append(
      h("div", { class: "kt-pairing-head" }, h("h3", {}, "Confirm this device in your browser"), close),
      h("p", {}, "Compare this pairing code and SSH fingerprint in your browser before approving."),
      h("div", { class: "kt-pairing-field" }, h("span", {}, "Pairing code"), this.code, this.copyBtn),
      h("div", { class: "kt-pairing-field" }, h("span", {}, "SSH fingerprint"), this.fp),
      h("div", { class: "kt-actions" }, review),
    );
    listen<Pairing>("mesh-enrollment-pending", (p) => this.show(p));
    for (const ev of ["auth:loggedIn", "auth:loggedOut"]) listen(ev, () => this.close());
  }

  get shown(): boolean {
    return !this.el.hidden;
  }

  show(p: Pairing): void {
    this.code.textContent = p.pairingCode;
    this.fp.textContent = p.fingerprint;
    this.copyBtn.textContent = "Copy code";
    this.el.hidden = false;
  }

  close(): void {
    this.el.hidden = true;
  }

  private async copy(): Promise<void> {
    try {
      await invoke("clipboard_write_text", { text: this.code.textContent ?? "" });
      this.copyBtn.textContent = "Copied";
    } catch (e) {
      status.error(e, "Copying the pairing code");
    }
  }

  private async review(): Promise<void> {
    let origin: string | null = null;
    try {
      origin = await invoke<string | null>("auth_get_api_origin");
    } catch {
      // No session origin to be had: the service's own serves the page too.
    }
    const url = meshDevicesUrl(origin);
    await sh().opener.openUrl(url).catch((e) => status.error(e, `Opening ${url}`));
  }
}

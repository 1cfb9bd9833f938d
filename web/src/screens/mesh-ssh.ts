// Incoming SSH: this device's mesh identity (its key fingerprint, which the user's other devices
// see when they connect), the switch for accepting their connections, and the live sessions
// into this device, each with a way to end it. The list refreshes while the screen is shown.
// Below them: refusing platform keys on this device, and resetting its key (asked twice, since
// the device must then be enrolled again).
import { invoke } from "../lib/api";
import { busy, h } from "../lib/dom";
import { errorText, plainText } from "../lib/format";
import {
  connectedForText,
  listeningText,
  sessionLabel,
  type MeshSshIdentity,
  type MeshSshSession,
  type MeshSshSessions,
} from "../lib/mesh-ssh";
import { status } from "../lib/status";

const REFRESH_MS = 2000;

interface AccessDevice {
  hostId: string;
  label: string;
  address: string;
  fingerprint: string;
}
interface AccessPolicy {
  ownerTolvenId: string;
  revision: number;
  enabled: boolean;
  allowedDevices: AccessDevice[];
}

export class MeshSshScreen {
  readonly el = h("div", { class: "kt-panel kt-meshssh" });
  private fingerprint = h("code", { class: "kt-mono kt-meshssh-fp" }, "…");
  private publicKey = h("code", { class: "kt-mono kt-meshssh-pub" });
  private idError = h("p", { class: "kt-error kt-meshssh-id-error", role: "alert" });
  private state = h("p", { class: "kt-meshssh-state", "aria-live": "polite" });
  private toggle = h("button", { type: "button", class: "kt-meshssh-toggle" }, "Accept incoming connections");
  private err = h("p", { class: "kt-error kt-meshssh-error", role: "alert" });
  private list = h("div", { class: "kt-meshssh-sessions" });
  private optOut = h("input", { type: "checkbox", class: "kt-meshssh-optout" });
  private optOutErr = h("p", { class: "kt-error kt-meshssh-optout-error", role: "alert" });
  private reset = h("button", { type: "button", class: "kt-danger kt-meshssh-reset" }, "Reset this device's key…");
  private resetConfirm = h("button", { type: "button", class: "kt-danger kt-meshssh-reset-confirm", hidden: true },
    "Reset the key now");
  private resetErr = h("p", { class: "kt-error kt-meshssh-reset-error", role: "alert" });
  private restrict = h("input", { type: "checkbox", class: "kt-meshssh-restrict" });
  private devices = h("div", { class: "kt-meshssh-devices" });
  private policySave = h("button", { type: "button", class: "kt-meshssh-policy-save" }, "Save who may connect");
  private policyErr = h("p", { class: "kt-error kt-meshssh-policy-error", role: "alert" });
  private policy: AccessPolicy | null = null;
  private choices = new Map<string, { device: AccessDevice; box: HTMLInputElement }>();
  private current: MeshSshSessions | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor() {
    this.toggle.addEventListener("click", () => void this.setAccepting(!(this.current?.acceptingIncoming ?? false)));
    this.optOut.addEventListener("change", () => void this.setOptOut(this.optOut.checked));
    this.reset.addEventListener("click", () => {
      this.resetErr.textContent = "";
      this.resetConfirm.hidden = !this.resetConfirm.hidden;
    });
    this.resetConfirm.addEventListener("click", () => void this.resetIdentity());
    this.policySave.addEventListener("click", () => void this.savePolicy());
    this.el.append(
      h("h2", {}, "Incoming SSH"),
      h("section", { class: "kt-meshssh-identity" },
        h("h3", {}, "This device's key"),
        h("p", {}, "Your other devices see this fingerprint when they connect. Compare it before you trust the connection."),
        h("div", { class: "kt-row" }, h("span", {}, "Fingerprint"), this.fingerprint),
        h("details", {}, h("summary", {}, "Public key"), this.publicKey),
        this.idError,
      ),
      h("section", {},
        h("h3", {}, "Sessions into this device"),
        this.state,
        h("div", { class: "kt-actions" }, this.toggle),
        this.err,
        this.list,
      ),
      h("section", { class: "kt-meshssh-policy" },
        h("h3", {}, "Who may connect"),
        h("label", { class: "kt-check" }, this.restrict, "Only the devices ticked below may connect"),
        this.devices,
        h("div", { class: "kt-actions" }, this.policySave),
        this.policyErr,
      ),
      h("section", { class: "kt-meshssh-settings" },
        h("h3", {}, "This device"),
        h("label", { class: "kt-check" }, this.optOut, "Refuse platform keys on this device"),
        h("p", {}, "When set, only your own devices' keys may sign in here."),
        this.optOutErr,
        h("p", {}, "Resetting the key ends every session into this device and stops accepting connections. " +
          "The device gets a new fingerprint and has to be enrolled again."),
        h("div", { class: "kt-actions" }, this.reset, this.resetConfirm),
        this.resetErr,
      ),
    );
  }

  async load(): Promise<void> {
    this.startRefresh();
    await Promise.all([this.loadIdentity(), this.refresh(), this.loadOptOut(), this.loadPolicy()]);
  }

  private async loadPolicy(): Promise<void> {
    this.policyErr.textContent = "";
    let listed: AccessDevice[] = [];
    try {
      this.policy = await invoke<AccessPolicy>("mesh_get_ssh_access_policy");
    } catch (e) {
      this.policy = null;
      this.policyErr.textContent = status.error(e, "Reading who may connect");
    }
    try {
      listed = await invoke<AccessDevice[]>("mesh_list_ssh_access_devices");
    } catch (e) {
      if (!this.policyErr.textContent) this.policyErr.textContent = status.error(e, "Listing your devices");
    }
    this.showPolicy(listed);
  }

  private showPolicy(listed: AccessDevice[]): void {
    const p = this.policy;
    this.restrict.checked = p?.enabled ?? false;
    this.restrict.disabled = this.policySave.disabled = !p;
    // Allowed devices that are no longer listed stay, so a save never drops them unseen.
    const all = [...listed];
    for (const d of p?.allowedDevices ?? []) if (!all.some((x) => x.fingerprint === d.fingerprint)) all.push(d);
    this.choices.clear();
    if (!all.length) {
      this.devices.replaceChildren(h("p", { class: "kt-empty" }, "No other devices of yours to choose from."));
      return;
    }
    this.devices.replaceChildren(
      ...all.map((d) => {
        const box = h("input", { type: "checkbox" });
        box.checked = (p?.allowedDevices ?? []).some((x) => x.fingerprint === d.fingerprint);
        this.choices.set(d.fingerprint, { device: d, box });
        return h("label", { class: "kt-check kt-meshssh-device", "data-host": d.hostId },
          box, h("strong", {}, d.label || d.hostId), h("span", {}, d.address), h("span", { class: "kt-mono" }, d.fingerprint));
      }),
    );
  }

  private async savePolicy(): Promise<void> {
    const p = this.policy;
    if (!p) return;
    this.policyErr.textContent = "";
    const allowedDevices = [...this.choices.values()].filter((c) => c.box.checked).map((c) => c.device);
    await busy(this.policySave, async () => {
      this.policy = await invoke<AccessPolicy>("mesh_set_ssh_access_policy", {
        policy: { ownerTolvenId: p.ownerTolvenId, revision: p.revision, enabled: this.restrict.checked, allowedDevices },
      });
      status.info(this.restrict.checked ? "Only the ticked devices may connect" : "All your devices may connect");
    }, (e) => (this.policyErr.textContent = status.error(e, "Saving who may connect")));
  }

  private async loadOptOut(): Promise<void> {
    try {
      this.optOut.checked = await invoke<boolean>("mesh_platform_opt_out");
      this.optOutErr.textContent = "";
    } catch (e) {
      this.optOutErr.textContent = `The platform key setting could not be read: ${plainText(errorText(e))}`;
    }
  }

  private async setOptOut(optOut: boolean): Promise<void> {
    this.optOutErr.textContent = "";
    this.optOut.disabled = true;
    try {
      this.optOut.checked = await invoke<boolean>("mesh_set_platform_opt_out", { optOut });
      status.info(this.optOut.checked ? "Platform keys are refused on this device" : "Platform keys are allowed on this device");
    } catch (e) {
      // The box goes back to what is stored, as far as that can be read; the error stays.
      this.optOut.checked = !optOut;
      const text = status.error(e, "Changing the platform key setting");
      try {
        this.optOut.checked = await invoke<boolean>("mesh_platform_opt_out");
      } catch {
        // unreadable: keep the value from before the change
      }
      this.optOutErr.textContent = text;
    } finally {
      this.optOut.disabled = false;
    }
  }

  private async resetIdentity(): Promise<void> {
    this.resetErr.textContent = "";
    await busy(this.resetConfirm, async () => {
      await invoke("mesh_reset_identity");
      this.resetConfirm.hidden = true;
      await Promise.all([this.refresh(), this.loadIdentity(), this.loadOptOut(), this.loadPolicy()]);
      status.info("This device has a new key");
    }, (e) => (this.resetErr.textContent = status.error(e, "Resetting this device's key")));
  }

  private startRefresh(): void {
    if (this.timer) return;
    this.timer = setInterval(() => {
      if (!this.el.isConnected) {
        if (this.timer) clearInterval(this.timer);
        this.timer = null;
        return;
      }
      void this.refresh();
    }, REFRESH_MS);
  }

  private async loadIdentity(): Promise<void> {
    try {
      const id = await invoke<MeshSshIdentity>("mesh_ssh_identity");
      this.fingerprint.textContent = id.fingerprint;
      this.publicKey.textContent = id.publicKey;
      this.idError.textContent = "";
    } catch (e) {
      this.fingerprint.textContent = "—";
      this.publicKey.textContent = "";
      this.idError.textContent = `This device's key could not be read: ${plainText(errorText(e))}`;
    }
  }

  private async refresh(): Promise<void> {
    try {
      this.show(await invoke<MeshSshSessions>("mesh_ssh_sessions"));
    } catch (e) {
      this.err.textContent = status.error(e, "Incoming SSH sessions");
    }
  }

  private async setAccepting(accept: boolean): Promise<void> {
    this.err.textContent = "";
    await busy(this.toggle, async () => {
      await invoke("mesh_set_accepting_incoming", { accept });
      await Promise.all([this.refresh(), this.loadIdentity()]);
      status.info(accept ? "Accepting incoming SSH connections" : "Incoming SSH connections are off");
    }, (e) => (this.err.textContent = status.error(e, accept ? "Accepting incoming connections" : "Stopping incoming connections")));
  }

  private async end(s: MeshSshSession, btn: HTMLButtonElement): Promise<void> {
    this.err.textContent = "";
    await busy(btn, async () => {
      await invoke("mesh_ssh_end_session", { id: s.id });
      status.info(`Ended the session of ${sessionLabel(s)}`);
      await this.refresh();
    }, (e) => {
      this.err.textContent = status.error(e, "Ending the session");
      void this.refresh();
    });
  }

  private show(s: MeshSshSessions): void {
    this.current = s;
    this.state.textContent = listeningText(s);
    this.state.dataset.state = s.listenerDied ? "died" : s.listening ? "serving" : "stopped";
    this.toggle.textContent = s.acceptingIncoming ? "Stop accepting connections" : "Accept incoming connections";
    if (!s.sessions.length) {
      this.list.replaceChildren(h("p", { class: "kt-empty" }, "No one is connected to this device."));
      return;
    }
    const now = Date.now();
    this.list.replaceChildren(
      ...s.sessions.map((x) => {
        const btn = h("button", { type: "button", class: "kt-danger" }, "End");
        btn.addEventListener("click", () => void this.end(x, btn));
        return h("div", { class: "kt-row kt-meshssh-session", "data-id": String(x.id) },
          h("strong", {}, sessionLabel(x)),
          h("span", { class: "kt-mono" }, x.fingerprint ?? "not signed in yet"),
          h("span", {}, connectedForText(x.connectedAt, now)),
          btn,
        );
      }),
    );
  }
}

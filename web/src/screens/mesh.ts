// The mesh: switching it on with this device's name (approved in the browser; the pairing code
// to compare is the frame's notice), its state and this device's mesh address, the account's
// devices with revoking one (asked first), the peers with a ping, debug information to copy,
// and switching it off. The state refreshes while the screen is shown.
import { invoke, listen } from "../lib/api";
import { busy, h } from "../lib/dom";
import { errorText, plainText } from "../lib/format";
import {
  deviceOnline,
  devicesForList,
  enableErrorText,
  isThisDevice,
  meshStateText,
  peerPathText,
  pingText,
  queuedCancellationsText,
  type MeshDevice,
  type MeshPeer,
  type MeshStatus,
} from "../lib/mesh";
import type { MeshSshIdentity } from "../lib/mesh-ssh";
import { status } from "../lib/status";

const REFRESH_MS = 2000;
const NAME_FIRST = "Give this device a name first.";
const AUTO_INCOMING = "tw:mesh-auto-incoming";
const FIRST_KEYS = ["tw:mesh-ever-enabled", "tw:mesh-auto-enable", AUTO_INCOMING];

export class MeshScreen {
  readonly el = h("div", { class: "kt-panel kt-mesh" });
  private state = h("p", { class: "kt-mesh-state", "aria-live": "polite" }, "…");
  private name = h("input", { type: "text", class: "kt-mesh-name", placeholder: "This device's name" });
  private enableBtn = h("button", { type: "button", class: "kt-mesh-enable" }, "Switch the mesh on");
  private disableBtn = h("button", { type: "button", class: "kt-mesh-disable", hidden: true }, "Switch the mesh off");
  private err = h("p", { class: "kt-error kt-mesh-error", role: "alert" });
  private queuedNote = h("p", { class: "kt-hint kt-mesh-queued-note", "aria-live": "polite" });
  private devices = h("div", { class: "kt-mesh-devices" });
  private devicesErr = h("p", { class: "kt-error kt-mesh-devices-error", role: "alert" });
  private peers = h("div", { class: "kt-mesh-peers" });
  private debug = h("pre", { class: "kt-mono kt-mesh-debug" });
  private copyDebug = h("button", { type: "button", class: "kt-mesh-copy-debug", disabled: true }, "Copy debug information");
  private copyNote = h("span", { class: "kt-hint kt-mesh-copy-note", "aria-live": "polite" });
  private enabling = false;
  private wasRunning = false;
  /** The screen was opened again: its lists are read anew once the state is known. */
  private reread = false;
  /** The devices last listed, with this device's fingerprint: drawn again when the mesh stops or starts. */
  private listed: { list: MeshDevice[]; own: string | null } | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;

  /** `queued`: the removals the service was last said to have waiting, before this screen was built. */
  constructor(queued = 0) {
    this.queuedNote.textContent = queued > 0 ? queuedCancellationsText(queued) : "";
    this.enableBtn.addEventListener("click", () => void this.enable());
    this.disableBtn.addEventListener("click", () => void this.disable());
    this.copyDebug.addEventListener("click", () => void this.copy());
    // A name typed answers the request for one.
    this.name.addEventListener("input", () => {
      if (this.name.value.trim() && this.err.textContent === NAME_FIRST) this.err.textContent = "";
    });
    listen<{ count: number }>("mesh-cancellations-queued", (p) => {
      this.queuedNote.textContent = typeof p?.count === "number" && p.count > 0 ? queuedCancellationsText(p.count) : "";
    });
    this.el.append(
      h("h2", {}, "Mesh"),
      h("section", {},
        this.state,
        h("label", { class: "kt-row" }, h("span", {}, "Device name"), this.name),
        h("div", { class: "kt-actions" }, this.enableBtn, this.disableBtn),
        this.err,
        this.queuedNote,
      ),
      h("section", {}, h("h3", {}, "Your devices"), this.devices, this.devicesErr),
      h("section", {}, h("h3", {}, "Peers"), this.peers),
      h("details", { class: "kt-mesh-debug-box" }, h("summary", {}, "Debug information"), this.debug,
        h("div", { class: "kt-actions" }, this.copyDebug, this.copyNote)),
    );
  }

  async load(): Promise<void> {
    this.reread = true;
    this.startRefresh();
    await Promise.all([this.refresh(), this.loadName()]);
  }

  /** The name this device is known by, unless the person has begun typing another. */
  private async loadName(): Promise<void> {
    const label = await invoke<string | null>("mesh_device_label").catch(() => null);
    if (label && !this.name.value) this.name.value = label;
  }

  leave(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  private startRefresh(): void {
    if (this.timer) return;
    this.timer = setInterval(() => {
      if (!this.el.isConnected) return this.leave();
      void this.refresh();
    }, REFRESH_MS);
  }

  private async refresh(): Promise<void> {
    try {
      this.show(await invoke<MeshStatus>("mesh_status"));
    } catch (e) {
      this.state.textContent = `The mesh state could not be read: ${plainText(errorText(e))}`;
    }
  }

  private show(s: MeshStatus): void {
    const running = s.state.state === "running";
    this.state.textContent = this.enabling && !running ? "Waiting for this device to be approved in your browser…" : meshStateText(s);
    this.enableBtn.hidden = s.enabled;
    this.name.disabled = s.enabled || this.enabling;
    this.disableBtn.hidden = !s.enabled;
    if (running && !this.wasRunning) void this.autoIncoming(s);
    if (running && (!this.wasRunning || this.reread)) {
      void this.loadDevices();
      void this.loadPeers();
      void this.loadDebug();
    } else if (running !== this.wasRunning) this.drawDevices(running);
    this.reread = false;
    if (!running) {
      this.peers.replaceChildren(h("p", { class: "kt-empty" }, "No peers while the mesh is off."));
      this.setDebug("", "No debug information while the mesh is off.");
    }
    this.wasRunning = running;
  }

  // The user's stored choice of accepting their devices' connections, applied once per run.
  private async autoIncoming(s: MeshStatus): Promise<void> {
    if (localStorage.getItem(AUTO_INCOMING) !== "1" || s.acceptingIncoming) return;
    try {
      this.show(await invoke<MeshStatus>("mesh_set_accepting_incoming", { accept: true }));
    } catch (e) {
      status.error(e, "Accepting connections from your devices");
    }
  }

  private async enable(): Promise<void> {
    const hostname = this.name.value.trim();
    this.err.textContent = "";
    this.queuedNote.textContent = "";
    if (!hostname) {
      this.err.textContent = NAME_FIRST;
      return;
    }
    if (FIRST_KEYS.every((k) => localStorage.getItem(k) === null)) localStorage.setItem(AUTO_INCOMING, "1");
    localStorage.setItem("tw:mesh-ever-enabled", "1");
    this.enabling = true;
    this.state.textContent = "Starting the mesh…";
    await busy(this.enableBtn, async () => {
      try {
        this.show(await invoke<MeshStatus>("mesh_enable", { hostname }));
        status.info("The mesh is on");
      } finally {
        this.enabling = false;
      }
    }, (e) => {
      this.err.textContent = status.explain(enableErrorText(e), errorText(e));
      void this.refresh();
    });
  }

  private async disable(): Promise<void> {
    this.err.textContent = "";
    await busy(this.disableBtn, async () => {
      this.show(await invoke<MeshStatus>("mesh_disable"));
      status.info("The mesh is off");
    }, (e) => (this.err.textContent = status.error(e, "Switching the mesh off")));
  }

  private async loadDevices(): Promise<void> {
    this.devicesErr.textContent = "";
    let list: MeshDevice[];
    try {
      list = await invoke<MeshDevice[]>("mesh_list_devices");
    } catch (e) {
      this.devicesErr.textContent = status.error(e, "Listing your devices");
      return;
    }
    // Without its own fingerprint the screen cannot tell which row is this device: it then marks none.
    const own = list.length ? await invoke<MeshSshIdentity>("mesh_ssh_identity").then((i) => i.fingerprint, () => null) : null;
    this.listed = { list, own };
    this.drawDevices(this.wasRunning);
  }

  private drawDevices(running: boolean): void {
    if (!this.listed) return;
    const { list, own } = this.listed;
    if (!list.length) {
      this.devices.replaceChildren(h("p", { class: "kt-empty" }, "No devices are enrolled yet."));
      return;
    }
    this.devices.replaceChildren(...devicesForList(list, own).map((d) => this.deviceRow(d, isThisDevice(d, own), running)));
  }

  private deviceRow(d: MeshDevice, self: boolean, running: boolean): HTMLElement {
    const on = deviceOnline(d, self, running);
    const online = h("span", { class: `kt-mesh-online ${on ? "kt-on" : "kt-off"}` }, on ? "online" : "offline");
    const cells = [h("strong", {}, d.name), h("span", {}, d.tailnet_ip), h("span", {}, d.platform), online];
    if (self)
      // Revoking itself would cut this device off the mesh it is using; switching off or
      // resetting the identity is how it leaves.
      return h("div", { class: "kt-row kt-mesh-device kt-mesh-self", "data-id": d.id },
        ...cells, h("span", { class: "kt-badge kt-mesh-self-mark" }, "This device"));
    const revoke = h("button", { type: "button", class: "kt-danger kt-mesh-revoke" }, "Revoke…");
    const confirm = h("button", { type: "button", class: "kt-danger kt-mesh-revoke-confirm" }, `Revoke ${d.name} now`);
    const cancel = h("button", { type: "button", class: "kt-mesh-revoke-cancel" }, "Cancel");
    const ask = h("div", { class: "kt-mesh-revoke-ask", role: "group", hidden: true },
      h("p", {}, `${d.name} will no longer reach your mesh and its sessions end.`), confirm, cancel);
    const close = () => {
      ask.hidden = true;
      revoke.focus();
    };
    revoke.addEventListener("click", () => {
      ask.hidden = !ask.hidden;
      if (!ask.hidden) cancel.focus();
    });
    cancel.addEventListener("click", close);
    ask.addEventListener("keydown", (e) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      close();
    });
    confirm.addEventListener("click", () =>
      void busy(confirm, async () => {
        await invoke("mesh_revoke_device", { nodeId: d.id });
        status.info(`${d.name} was revoked`);
        await this.loadDevices();
      }, (e) => (this.devicesErr.textContent = status.error(e, `Revoking ${d.name}`))));
    return h("div", { class: "kt-row kt-mesh-device", "data-id": d.id }, ...cells, revoke, ask);
  }

  private async loadPeers(): Promise<void> {
    let list: MeshPeer[];
    try {
      list = await invoke<MeshPeer[]>("mesh_peers");
    } catch (e) {
      this.peers.replaceChildren(h("p", { class: "kt-error" }, status.error(e, "Listing the peers")));
      return;
    }
    if (!list.length) {
      this.peers.replaceChildren(h("p", { class: "kt-empty" }, "No other device is on the mesh right now."));
      return;
    }
    this.peers.replaceChildren(...list.map((p) => {
      const result = h("span", { class: "kt-mesh-ping-result" });
      const ping = h("button", { type: "button", class: "kt-mesh-ping", disabled: !p.tailnetIp }, "Ping");
      ping.addEventListener("click", () =>
        void busy(ping, async () => {
          result.textContent = pingText(await invoke("mesh_ping_peer", { tailnetIp: p.tailnetIp }));
        }, (e) => (result.textContent = `No answer: ${plainText(errorText(e))}`)));
      return h("div", { class: "kt-row kt-mesh-peer" }, h("strong", {}, p.hostname ?? "unnamed"),
        h("span", {}, p.tailnetIp ?? "no address"),
        h("span", { class: `kt-mesh-online ${p.online ? "kt-on" : "kt-off"}` }, p.online ? "online" : "offline"),
        h("span", {}, peerPathText(p)), ping, result);
    }));
  }

  private async loadDebug(): Promise<void> {
    try {
      const info = await invoke<unknown>("mesh_debug_info");
      if (info === null) this.setDebug("", "The mesh gave no debug information yet.");
      else this.setDebug(JSON.stringify(info, null, 2));
    } catch (e) {
      this.setDebug("", `Debug information could not be read: ${plainText(errorText(e))}`);
    }
  }

  /** The debug text to copy, or why there is none (then nothing can be copied). */
  private setDebug(text: string, why = ""): void {
    this.debug.textContent = text || why;
    this.debug.dataset.empty = text ? "" : "1";
    this.copyDebug.disabled = !text;
    this.copyDebug.textContent = "Copy debug information";
    this.copyNote.textContent = "";
  }

  private async copy(): Promise<void> {
    const text = this.debug.dataset.empty ? "" : (this.debug.textContent ?? "");
    if (!text) {
      this.copyNote.textContent = "There is no debug information to copy.";
      return;
    }
    try {
      await invoke("clipboard_write_text", { text });
      this.copyDebug.textContent = "Copied";
    } catch (e) {
      this.copyNote.textContent = status.error(e, "Copying the debug information");
    }
  }
}

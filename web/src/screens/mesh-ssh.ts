// Incoming SSH: this device's mesh identity (its key fingerprint, which the user's other devices
// see when they connect), the switch for accepting their connections, and the live sessions
// into this device, each with a way to end it. The list refreshes while the screen is shown.
import { invoke } from "../lib/api";
import { busy, h } from "../lib/dom";
import { errorText } from "../lib/format";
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

export class MeshSshScreen {
  readonly el = h("div", { class: "kt-panel kt-meshssh" });
  private fingerprint = h("code", { class: "kt-mono kt-meshssh-fp" }, "…");
  private publicKey = h("code", { class: "kt-mono kt-meshssh-pub" });
  private idError = h("p", { class: "kt-error kt-meshssh-id-error", role: "alert" });
  private state = h("p", { class: "kt-meshssh-state", "aria-live": "polite" });
  private toggle = h("button", { type: "button", class: "kt-meshssh-toggle" }, "Accept incoming connections");
  private err = h("p", { class: "kt-error kt-meshssh-error", role: "alert" });
  private list = h("div", { class: "kt-meshssh-sessions" });
  private current: MeshSshSessions | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor() {
    this.toggle.addEventListener("click", () => void this.setAccepting(!(this.current?.acceptingIncoming ?? false)));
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
    );
  }

  async load(): Promise<void> {
    this.startRefresh();
    await Promise.all([this.loadIdentity(), this.refresh()]);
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
      this.idError.textContent = `This device's key could not be read: ${errorText(e)}`;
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

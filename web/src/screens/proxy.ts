// Local proxy screen: start the SOCKS5/HTTP proxy (direct, or through a saved host as the SSH
// exit), and watch its address, its counters and the exit's state from "vpn:status".
import { invoke, listen } from "../lib/api";
import { busy, field, h } from "../lib/dom";
import { asRecords, effectiveLogin, type Host, type Identity } from "../lib/hosts";
import { byteText, egressText, type VpnStatusView } from "../lib/proxy";
import { status } from "../lib/status";

export class ProxyScreen {
  readonly el = h("div", { class: "kt-panel kt-proxy" });
  private hosts: Host[] = [];
  private identities: Identity[] = [];
  private current: VpnStatusView | null = null;
  private view = h("div", { class: "kt-proxy-status", "aria-live": "polite" });
  private listenHost = h("input", { value: "127.0.0.1", "aria-label": "Listen address" });
  private port = h("input", { value: "41080", size: 6, "aria-label": "Port" });
  private user = h("input", { value: "", autocomplete: "off", "aria-label": "Proxy username" });
  private pass = h("input", { type: "password", value: "", autocomplete: "off", "aria-label": "Proxy password" });
  private exit = h("select", { "aria-label": "Exit" });
  private err = h("p", { class: "kt-error kt-proxy-error", role: "alert" });
  private startBtn = h("button", { class: "kt-primary", type: "submit" }, "Start proxy");
  private stopBtn = h("button", { type: "button", class: "kt-proxy-stop" }, "Stop");

  constructor() {
    const form = h("form", { class: "kt-form" },
      h("h2", {}, "Local proxy"),
      field("Listen address (127.0.0.1, or 0.0.0.0 with a username and password)", this.listenHost),
      field("Port", this.port),
      field("Exit", this.exit, "Where proxied connections leave: this computer, or a saved host over SSH"),
      field("Username (optional)", this.user),
      field("Password", this.pass),
      this.err,
      h("div", { class: "kt-actions" }, this.startBtn, this.stopBtn),
    );
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      void this.start();
    });
    this.stopBtn.addEventListener("click", () => {
      void busy(this.stopBtn, async () => {
        await invoke("vpn_stop");
        this.show(await invoke<VpnStatusView>("vpn_status"));
        status.info("The proxy is stopped");
      }, (x) => (this.err.textContent = status.error(x, "Stopping the proxy")));
    });
    this.el.append(form, this.view);
    listen<VpnStatusView>("vpn:status", (s) => this.show(s));
  }

  async load(): Promise<void> {
    try {
      const [hosts, ids] = await Promise.all([invoke("hosts_get_all"), invoke("identities_get_all")]);
      this.hosts = asRecords<Host>(hosts);
      this.identities = asRecords<Identity>(ids);
    } catch {
      this.hosts = [];
    }
    const chosen = this.exit.value;
    this.exit.replaceChildren(
      h("option", { value: "" }, "Direct (no exit host)"),
      ...this.hosts.map((x) => h("option", { value: x.id }, `${x.label} (${x.address})`)),
    );
    this.exit.value = this.hosts.some((x) => x.id === chosen) ? chosen : "";
    try {
      this.show(await invoke<VpnStatusView>("vpn_status"));
    } catch (e) {
      this.err.textContent = status.error(e, "Proxy status");
    }
  }

  private async start(): Promise<void> {
    this.err.textContent = "";
    const port = /^\d+$/.test(this.port.value.trim()) ? Number(this.port.value.trim()) : 41080;
    if (port > 65535) {
      this.err.textContent = "Enter a port from 0 to 65535.";
      return;
    }
    let egress: Record<string, unknown> = { type: "direct" };
    if (this.exit.value) {
      const host = this.hosts.find((x) => x.id === this.exit.value);
      if (!host) {
        this.err.textContent = "The chosen exit host no longer exists. Choose another.";
        return;
      }
      if (host.credentialsLocked) {
        this.err.textContent = `The credentials of ${host.label} are locked by the vault. Unlock the vault first.`;
        return;
      }
      const login = effectiveLogin(host, this.identities);
      egress = {
        type: "ssh",
        hostId: host.id,
        hostLabel: host.label,
        params: {
          host: host.address,
          port: host.sshConfig.port || host.port,
          username: login.username,
          password: login.password,
          privateKeyPem: login.privateKey,
          passphrase: login.passphrase,
          socks5Proxy: null,
          hostKeyIdentity: null,
        },
      };
    }
    const auth = this.user.value ? { username: this.user.value, password: this.pass.value } : null;
    const config = { listenHost: this.listenHost.value.trim() || "127.0.0.1", port, auth, egress, ruleUrl: null };
    await busy(this.startBtn, async () => {
      const s = await invoke<VpnStatusView>("vpn_start", { config, mode: "proxyOnly" });
      this.show(s);
      status.info(`Proxy listening on ${s.listenAddr}`);
    }, (x) => (this.err.textContent = status.error(x, "Starting the proxy")));
  }

  private show(s: VpnStatusView): void {
    this.current = s;
    if (s.state === "stopped") {
      this.view.replaceChildren(h("p", { class: "kt-empty kt-proxy-state", "data-state": "stopped" }, "The proxy is not running."));
      return;
    }
    const row = (label: string, value: string, cls: string) =>
      h("div", { class: "kt-row" }, h("span", {}, label), h("span", { class: `kt-mono ${cls}` }, value));
    this.view.replaceChildren(
      h("p", { class: "kt-proxy-state", "data-state": s.state, "data-egress": s.egressState.kind }, egressText(s)),
      row("Address", `${s.listenAddr ?? ""} (SOCKS5 and HTTP${s.authEnabled ? ", with a password" : ""})`, "kt-proxy-addr"),
      row("Open connections", String(s.activeConnections), "kt-proxy-active"),
      row("Sent", byteText(s.bytesUp), "kt-proxy-up"),
      row("Received", byteText(s.bytesDown), "kt-proxy-down"),
      ...(s.lastError ? [h("p", { class: "kt-error" }, s.lastError)] : []),
    );
  }

  statusNow(): VpnStatusView | null {
    return this.current;
  }
}


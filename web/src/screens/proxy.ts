// VPN screen: start the local SOCKS5/HTTP proxy (direct, or through a saved host as the SSH exit)
// in one of three modes (proxy only, the desktop's proxy settings pointed at it, or the full VPN
// through the privileged helper), and watch its address, counters and exit state from "vpn:status".
import { invoke, listen } from "../lib/api";
import { busy, field, h } from "../lib/dom";
import { errorText, plainText } from "../lib/format";
import { asRecords, type Host, type Identity } from "../lib/hosts";
import { connectionLogin, type ConnectionLogin } from "../lib/mesh-hosts";
import { byteText, egressText, exitHostFailure, modeText, VPN_MODES, vpnConfig, type VpnMode, type VpnStatusView } from "../lib/proxy";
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
  private mode = h("select", { class: "kt-vpn-mode", "aria-label": "Mode" });
  private ruleUrl = h("input", { value: "", placeholder: "https://…", "aria-label": "Ruleset URL" });
  private dnsMode = h("select", { "aria-label": "DNS" });
  private dnsServer = h("input", { value: "8.8.8.8", "aria-label": "DNS server" });
  private maxSessions = h("input", { value: "2000", size: 6, "aria-label": "Session limit" });
  private tunFields = h("div", { class: "kt-vpn-tun", hidden: true });
  private err = h("p", { class: "kt-error kt-proxy-error", role: "alert" });
  private startBtn = h("button", { class: "kt-primary", type: "submit" }, "Start proxy");
  private stopBtn = h("button", { type: "button", class: "kt-proxy-stop" }, "Stop");

  constructor() {
    this.mode.append(...VPN_MODES.map(([value, label]) => h("option", { value }, label)));
    this.dnsMode.append(
      h("option", { value: "virtual" }, "Resolved at the exit (virtual)"),
      h("option", { value: "overTcp" }, "Over TCP to a DNS server"),
    );
    this.tunFields.append(
      field("DNS", this.dnsMode, "With a routing ruleset, names are always resolved at the exit"),
      field("DNS server (over TCP)", this.dnsServer),
      field("Session limit", this.maxSessions, "1 to 65535 connections at once"),
    );
    this.mode.addEventListener("change", () => this.modeChanged());
    this.mode.addEventListener("input", () => this.modeChanged());
    const form = h("form", { class: "kt-form" },
      h("h2", {}, "VPN"),
      field("Mode", this.mode),
      field("Listen address (127.0.0.1, or 0.0.0.0 with a username and password)", this.listenHost),
      field("Port", this.port),
      field("Exit", this.exit, "Where proxied connections leave: this computer, or a saved host over SSH"),
      field("Username (optional)", this.user),
      field("Password", this.pass),
      field("Routing ruleset URL (optional)", this.ruleUrl, "An https:// address; matching destinations go DIRECT"),
      this.tunFields,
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
        status.info("The VPN is stopped");
      }, (x) => (this.err.textContent = status.error(x, "Stopping the VPN")));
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
    if (/^\d+$/.test(this.port.value.trim()) && Number(this.port.value.trim()) > 65535) {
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
      let login: ConnectionLogin;
      try {
        login = await connectionLogin(host, this.identities, () => invoke<string>("mesh_self_private_key"));
      } catch (e) {
        this.err.textContent = errorText(e);
        return;
      }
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
          socks5Proxy: login.socks5Proxy,
          hostKeyIdentity: null,
        },
      };
    }
    const mode = this.mode.value as VpnMode;
    const config = vpnConfig(
      {
        listenHost: this.listenHost.value,
        port: this.port.value,
        username: this.user.value,
        password: this.pass.value,
        ruleUrl: this.ruleUrl.value,
        tunDnsMode: this.dnsMode.value,
        tunDnsServer: this.dnsServer.value,
        tunMaxSessions: this.maxSessions.value,
      },
      egress,
    );
    await busy(this.startBtn, async () => {
      const s = await invoke<VpnStatusView>("vpn_start", { config, mode });
      this.show(s);
      status.info(`${modeText(s.mode)} listening on ${s.listenAddr}`);
    }, (x) => {
      const doing = mode === "proxyOnly" ? "Starting the proxy" : "Starting the VPN";
      const raw = errorText(x);
      const label = typeof egress.hostLabel === "string" ? egress.hostLabel : "";
      const words = label ? exitHostFailure(raw, label) : "";
      this.err.textContent = words ? status.explain(`${doing}: ${words}`, raw) : status.error(x, doing);
    });
  }

  private show(s: VpnStatusView): void {
    this.current = s;
    if (s.state === "stopped") {
      this.view.replaceChildren(h("p", { class: "kt-empty kt-proxy-state", "data-state": "stopped" }, "The VPN is not running."));
      return;
    }
    const row = (label: string, value: string, cls: string) =>
      h("div", { class: "kt-row" }, h("span", {}, label), h("span", { class: `kt-mono ${cls}` }, value));
    this.view.replaceChildren(
      h("p", { class: "kt-proxy-state", "data-state": s.state, "data-egress": s.egressState.kind }, egressText(s)),
      row("Mode", modeText(s.mode), "kt-vpn-mode-now"),
      row("Address", `${s.listenAddr ?? ""} (SOCKS5 and HTTP${s.authEnabled ? ", with a password" : ""})`, "kt-proxy-addr"),
      ...(s.systemProxyApplied ? [row("Desktop proxy", "Points at this proxy until the VPN stops", "kt-vpn-desktop")] : []),
      row("Open connections", String(s.activeConnections), "kt-proxy-active"),
      row("Sent", byteText(s.bytesUp), "kt-proxy-up"),
      row("Received", byteText(s.bytesDown), "kt-proxy-down"),
      ...(s.lastError ? [h("p", { class: "kt-error kt-vpn-last-error", role: "alert" }, plainText(s.lastError))] : []),
    );
  }

  private modeChanged(): void {
    const mode = this.mode.value as VpnMode;
    this.tunFields.hidden = mode !== "tun";
    this.startBtn.textContent = mode === "proxyOnly" ? "Start proxy" : "Start VPN";
  }

  statusNow(): VpnStatusView | null {
    return this.current;
  }
}


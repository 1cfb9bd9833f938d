// Local port forwards of one SSH session: start, list with status, stop, remove.
import { invoke } from "../lib/api";
import { busy, field, h, whileShown } from "../lib/dom";
import { status } from "../lib/status";

export interface PortForward {
  id: string;
  ssh_id: string;
  forward_type?: string;
  local_port: number;
  remote_host: string;
  remote_port: number;
  status: string;
}

export function forwardsOf(all: PortForward[], sshId: string): PortForward[] {
  return all.filter((f) => f.ssh_id === sshId).sort((a, b) => a.local_port - b.local_port);
}

/** Parses a port field; null when it is not a whole number in range (0 allowed where any port will do). */
export function parsePort(text: string, allowZero: boolean): number | null {
  if (!/^\d+$/.test(text.trim())) return null;
  const n = Number(text);
  return n <= 65535 && (allowZero || n > 0) ? n : null;
}

const FOLLOW_MS = 3000;

const OPEN_REASONS: Record<string, string> = {
  "1": "the server does not allow forwarding there",
  "2": "the connection failed",
  "4": "the server is short of resources",
};

/** Why connections through a listening forward fail, in words. */
export function forwardFailureText(f: PortForward, raw: string): string {
  const target = `${f.remote_host}:${f.remote_port}`;
  if (raw === "channel_open_direct_tcpip timed out")
    return `Connections through it fail: the server did not reach ${target} in time.`;
  if (!raw.startsWith("channel_open_direct_tcpip")) return "Connections through it fail: its SSH session has ended. Reconnect the terminal.";
  let why = raw.replace(/^channel_open_direct_tcpip failed: /, "").trim();
  // The SSH library's refusal names its channel number and reason code: the server's own words,
  // or the code's meaning when it sent none.
  const refused = /^Channel opening failure: channel \d+ error \((\d+)\) ?(.*)$/s.exec(why);
  if (refused) why = refused[2].trim() || (OPEN_REASONS[refused[1]] ?? "refused");
  return `Connections through it fail: the server could not reach ${target}${why && why !== raw ? ` (${why})` : ""}.`;
}

export class ForwardsPanel {
  readonly el = h("aside", { class: "kt-forwards" });
  private list = h("div", {});

  constructor(private readonly sshId: string, private readonly onClose: () => void) {
    const lport = h("input", { value: "0", size: 6, "aria-label": "Local port" });
    const rhost = h("input", { value: "127.0.0.1", "aria-label": "Remote host" });
    const rport = h("input", { value: "", size: 6, "aria-label": "Remote port", required: true });
    const err = h("p", { class: "kt-error", role: "alert" });
    const start = h("button", { class: "kt-primary", type: "submit" }, "Start");
    const form = h("form", { class: "kt-form" },
      h("strong", {}, "Local forward"),
      field("Local port (0: any free port)", lport),
      field("Remote host (as the server sees it)", rhost),
      field("Remote port", rport),
      err,
      h("div", { class: "kt-actions" }, start, h("button", { type: "button", onclick: () => this.onClose() }, "Close")),
    );
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      err.textContent = "";
      const lp = parsePort(lport.value, true);
      const rp = parsePort(rport.value, false);
      if (lp === null || rp === null || !rhost.value.trim()) {
        err.textContent = "Enter ports from 1 to 65535 (0 for any local port) and a remote host.";
        return;
      }
      void busy(start, async () => {
        const port = await invoke<number>("port_forward_start_local", {
          forwardId: `fwd-${crypto.randomUUID()}`,
          sshId: this.sshId,
          localPort: lp,
          remoteHost: rhost.value.trim(),
          remotePort: rp,
        });
        status.info(`Forwarding 127.0.0.1:${port} to ${rhost.value.trim()}:${rp}`);
        await this.refresh();
      }, (x) => (err.textContent = status.error(x, "Starting the forward")));
    });
    this.el.append(form, h("h4", {}, "Forwards of this session"), this.list);
  }

  async refresh(): Promise<void> {
    this.follow();
    let all: PortForward[];
    try {
      all = await invoke<PortForward[]>("port_forward_list");
    } catch (e) {
      this.list.replaceChildren(h("p", { class: "kt-error" }, status.error(e, "Listing forwards")));
      return;
    }
    const mine = forwardsOf(all, this.sshId);
    // An "active" forward listens; whether its connections reach the target is asked apart.
    const failures = await Promise.all(
      mine.map((f) =>
        f.status === "active" ? invoke<string | null>("port_forward_failure", { forwardId: f.id }).catch(() => null) : null,
      ),
    );
    this.list.replaceChildren(
      ...(mine.length ? [] : [h("p", { class: "kt-empty" }, "None yet.")]),
      ...mine.map((f, i) =>
        // The route on a line of its own, the state beside the buttons, and a failure on the
        // row's whole width below: the side panel is too narrow for all of them on one line.
        h("div", { class: "kt-row kt-fwd-row", "data-forward-id": f.id },
          h("span", { class: "kt-mono kt-fwd-route" }, `127.0.0.1:${f.local_port} → ${f.remote_host}:${f.remote_port}`),
          h("span", { class: `kt-badge kt-fwd-${f.status}` }, f.status),
          h("div", { class: "kt-row-actions" },
            f.status === "active" ? h("button", { onclick: () => void this.act("port_forward_stop", f.id) }, "Stop") : null,
            h("button", { onclick: () => void this.act("port_forward_remove", f.id) }, "Remove"),
          ),
          failures[i] ? h("small", { class: "kt-error kt-fwd-failure", "data-forward-failure": "" }, forwardFailureText(f, failures[i]!)) : null,
        ),
      ),
    );
  }

  /** While the panel is shown the list follows the forwards (their connections come and go). */
  private follow(): void {
    whileShown(this, this.el, FOLLOW_MS, () => void this.refresh());
  }

  private async act(cmd: string, forwardId: string): Promise<void> {
    try {
      await invoke(cmd, { forwardId });
    } catch (e) {
      status.error(e, cmd === "port_forward_stop" ? "Stopping the forward" : "Removing the forward");
    }
    await this.refresh();
  }
}

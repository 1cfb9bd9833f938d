// Settings: the local MCP server for coding agents — its address, copying the client
// configuration with its token, a fresh token, and whether agent actions need approval.
import { invoke } from "../lib/api";
import { busy, field, h, whileShown } from "../lib/dom";
import { counted } from "../lib/format";
import { status } from "../lib/status";
import { clientConfig } from "../mcp/text";

interface ServerInfo {
  running: boolean;
  url?: string;
  token?: string;
  sessions?: number;
}

const AUTO_APPROVE = "opencode:auto-approve-input";

/** How many coding agents hold a session with the server now, in words. */
export function agentSessionsText(n: number): string {
  return n > 0 ? `${counted(n, "agent session")} connected.` : "No agent is connected.";
}

export class McpSettings {
  readonly el = h("section", { class: "kt-form kt-mcp-settings", "aria-label": "MCP server" });
  private info: ServerInfo = { running: false };

  async load(): Promise<void> {
    try {
      this.info = await invoke<ServerInfo>("mcp_server_info");
    } catch (e) {
      this.info = { running: false };
      status.error(e, "Reading the MCP server");
    }
    const auto = await invoke<string | null>("settings_get", { key: AUTO_APPROVE }).catch(() => null);
    this.render(auto === "true");
  }

  private render(autoApprove: boolean): void {
    const i = this.info;
    const heading = h("h3", {}, "MCP server for coding agents");
    if (!i.running || !i.url || !i.token) {
      this.el.replaceChildren(heading, h("p", { class: "kt-notice", "data-mcp-state": "stopped" },
        "The MCP server is not running. Agents cannot reach this window until the application is restarted."));
      return;
    }
    const url = h("input", { readOnly: true, value: i.url, "data-mcp-url": "", "aria-label": "MCP server address" });
    const masked = `${i.token.slice(0, 4)}${"•".repeat(12)}`;
    const token = h("code", { class: "kt-mono", "data-mcp-token": "" }, masked);
    const copy = h("button", { "data-mcp-copy": "" }, "Copy client configuration");
    copy.addEventListener("click", () =>
      void busy(copy, async () => {
        await invoke("clipboard_write_text", { text: clientConfig(i.url!, i.token!) });
        status.info("Copied the MCP client configuration (it contains the token; keep it private)");
      }, (e) => status.error(e, "Copying the MCP configuration")),
    );
    const regen = h("button", { "data-mcp-regenerate": "" }, "Regenerate token");
    regen.addEventListener("click", () =>
      void busy(regen, async () => {
        this.info = await invoke<ServerInfo>("mcp_server_regenerate_token");
        status.info("New MCP token made; agents using the old one are disconnected");
        this.render(autoApprove);
      }, (e) => status.error(e, "Regenerating the MCP token")),
    );
    const auto = h("input", { type: "checkbox", checked: autoApprove, "data-mcp-auto-approve": "" });
    auto.addEventListener("change", async () => {
      try {
        await invoke("settings_set", { key: AUTO_APPROVE, value: String(auto.checked) });
      } catch (e) {
        auto.checked = !auto.checked;
        status.error(e, "Saving the approval setting");
      }
    });
    this.el.replaceChildren(
      heading,
      field("Address", url),
      field("Token", token, "Made anew at every start; sent as the Authorization bearer header"),
      h("div", { class: "kt-actions" }, copy, regen),
      h("label", { class: "kt-check" }, auto,
        "Let agents type, forward ports and edit hosts without asking (deleting always asks)"),
      this.sessions,
    );
    this.sessions.textContent = agentSessionsText(i.sessions ?? 0);
    this.followSessions();
  }

  private sessions = h("small", { "data-mcp-sessions": "" });

  /** Agents come and go while the panel is open: the count follows them while it is shown. */
  private followSessions(): void {
    whileShown(this, this.sessions, SESSIONS_REFRESH_MS, () =>
      void invoke<ServerInfo>("mcp_server_info").then(
        (i) => (this.sessions.textContent = agentSessionsText(i.sessions ?? 0)),
        () => {},
      ),
    );
  }
}

const SESSIONS_REFRESH_MS = 3000;

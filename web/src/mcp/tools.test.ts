import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: { cmd: string; args: Record<string, unknown> }[] = [];
let answers: Record<string, unknown> = {};
vi.mock("../lib/api", () => ({
  invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    if (cmd in answers) return answers[cmd];
    return null;
  },
  listen: () => () => {},
}));

import type { Approvals, Verdict } from "./approval";
import { McpTools, type McpHostApi, type McpTab } from "./tools";

function setup(verdict: Verdict) {
  const written: number[][] = [];
  const asked: string[] = [];
  const tab = {
    sessionId: "tab-1",
    type: "local",
    title: "Local 1",
    view: {
      connectionStatus: "running",
      recentOutput: () => "a\r\nb",
      writeInput: async (d: number[]) => void written.push(d),
    },
  } as unknown as McpTab;
  const app: McpHostApi = {
    tabs: () => [tab],
    setCustomLabel: () => {},
    openHost: async () => "tab-2",
    focus: () => {},
    hostsChanged: () => {},
  };
  const approvals = { ask: async (a: { body: string }) => (asked.push(a.body), verdict) } as unknown as Approvals;
  const tools = new McpTools(app, approvals);
  const run = (tool: string, args: Record<string, unknown>) => tools.run({ request_id: "r", tool, args }, Date.now());
  return { run, written, asked };
}

beforeEach(() => {
  calls.length = 0;
  answers = { hosts_get_all: [{ id: "h1", label: "web", address: "10.0.0.5", port: 22, tags: [], sshConfig: { port: 22, username: "u" } }] };
});

describe("the agent's tools in the interface", () => {
  it("types only what the user allowed, in time", async () => {
    const allow = setup("allow");
    expect(await allow.run("send_keys", { session_id: "tab-1", text: "ls", append_newline: true })).toEqual({ sent: true });
    expect(allow.written).toEqual([[0x6c, 0x73, 0x0d]]);
    expect(allow.asked[0]).toBe('Send 2 chars to "Local 1":\n\nls\n[+Enter]');

    const deny = setup("deny");
    expect(await deny.run("send_keys", { session_id: "tab-1", text: "ls" })).toEqual({ sent: false, reason: "user denied" });
    const late = setup("expired");
    await expect(late.run("send_keys", { session_id: "tab-1", text: "ls" })).rejects.toThrow(/after the agent stopped waiting/);
    expect([...deny.written, ...late.written]).toEqual([]);

    await expect(allow.run("send_keys", { session_id: "tab-1", text: "  vault:x" })).rejects.toThrow("COMMAND_BODY_UNAVAILABLE");
    await expect(allow.run("send_keys", { session_id: "nope", text: "ls" })).rejects.toThrow('no terminal session with id "nope"');
  });

  it("refuses bad requests in the agent's words before asking", async () => {
    const t = setup("allow");
    const cases: [string, Record<string, unknown>, string][] = [
      ["add_host", { label: "a", address: "b", port: 0 }, "port must be an integer between 1 and 65535 (got 0)"],
      ["add_host", { label: " ", address: "b" }, "add_host requires a non-empty label"],
      ["update_host", { host_id: "h1" }, "update_host: no fields supplied — nothing to change"],
      ["delete_host", { host_id: "cloud-vm-x" }, 'no saved host with id "cloud-vm-x"'],
      ["create_tmux_session", { name: "n", host_id: "h1", launch_claude: true, launch_codex: true },
        "launch_claude, launch_opencode, launch_kescode, launch_codex and launch_pi are mutually exclusive — they share the pane stdin"],
      ["open_terminal_tab", { host_id: "zz" }, 'no host with id "zz"'],
      ["bogus_tool", {}, "unknown MCP tool: bogus_tool"],
    ];
    for (const [tool, args, text] of cases) await expect(t.run(tool, args), tool).rejects.toThrow(text);
    expect(t.asked).toEqual([]);
  });

  it("answers the silent tools and the no-op delete without a dialog", async () => {
    const t = setup("deny");
    expect(await t.run("update_terminal_label", { session_id: "x", label: "a" })).toEqual({
      updated: false, reason: 'no terminal session with id "x"',
    });
    expect(await t.run("read_terminal_buffer", { session_id: "tab-1", lines: 1 })).toEqual({ text: "b", truncated: true, lines: 1 });
    answers.port_forward_list = [{ id: "pf-1", ssh_id: "s", local_port: 1, remote_host: "h", remote_port: 2, status: "stopped" }];
    expect(await t.run("delete_port_forward", { forward_id: "pf-1" })).toEqual({ deleted: true });
    const rows = (await t.run("list_hosts", {})) as { hosts: Record<string, unknown>[] };
    expect(rows.hosts[0]).toEqual({ id: "h1", label: "web", address: "10.0.0.5", port: 22, kind: "ssh", tags: [], startup_commands: [] });
    expect(t.asked).toEqual([]);
  });

  it("always asks before deleting a host, even with auto-approve on", async () => {
    answers.settings_get = "true";
    const t = setup("deny");
    expect(await t.run("delete_host", { host_id: "h1" })).toEqual({ deleted: false, reason: "user denied" });
    expect(t.asked[0]).toBe('Delete saved host "web" (10.0.0.5:22)?\n\nThis removes it from this device AND syncs the deletion to your other devices.');
    expect(await t.run("add_host", { label: "x", address: "y" })).toMatchObject({ created: true });
    expect(calls.some((c) => c.cmd === "hosts_delete")).toBe(false);
  });
});

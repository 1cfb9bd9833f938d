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
import { McpTools, type McpCloudVm, type McpHostApi, type McpMeshDevice, type McpTab } from "./tools";

function setup(verdict: Verdict, extra: { vms?: McpCloudVm[]; mesh?: McpMeshDevice[]; tabs?: McpTab[] } = {}) {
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
  const opened: string[] = [];
  const overrides: Record<string, unknown>[] = [];
  const app: McpHostApi = {
    tabs: () => [tab, ...(extra.tabs ?? [])],
    setCustomLabel: () => {},
    openHost: async (h, o) => (opened.push(`host ${h.id}${o?.startupCommand ? ` ${o.startupCommand}` : ""}`), "tab-2"),
    focus: () => {},
    hostsChanged: () => {},
    cloudVms: () => extra.vms ?? [],
    openCloudVm: async (vm, o) => (opened.push(`vm ${vm.vm_name}${o?.startupCommand ? ` ${o.startupCommand}` : ""}`), "tab-3"),
    meshDevices: () => extra.mesh ?? [],
    setMeshOverride: (id, o) => void overrides.push({ id, ...o }),
  };
  const approvals = { ask: async (a: { body: string }) => (asked.push(a.body), verdict) } as unknown as Approvals;
  const tools = new McpTools(app, approvals);
  const run = (tool: string, args: Record<string, unknown>) => tools.run({ request_id: "r", tool, args }, Date.now());
  return { run, written, asked, opened, overrides };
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

  const vms: McpCloudVm[] = [
    { vm_name: "box", display_name: "Build box", public_ip: "203.0.113.9", status: "running" },
    { vm_name: "cold", display_name: null, public_ip: null, status: "stopped" },
  ];
  const mesh: McpMeshDevice[] = [
    { hostId: "m-self", syncRowId: "row-self", self: true },
    { hostId: "m-phone", mobile: true },
    { hostId: "m-pc", syncRowId: "row-pc" },
  ];
  const meshHosts = [
    { id: "m-self", label: "this pc", address: "100.64.0.1", port: 22, tags: [], hostType: "kestrune-mesh", sshConfig: { port: 22 } },
    { id: "m-phone", label: "phone", address: "100.64.0.2", port: 22, tags: [], hostType: "kestrune-mesh", sshConfig: { port: 22 } },
    { id: "m-pc", label: "desk", address: "100.64.0.3", port: 22, tags: [], hostType: "kestrune-mesh", sshConfig: { port: 22 } },
    { id: "row-pc", label: "desk", address: "100.64.0.3", port: 22, tags: [], hostType: "kestrune-mesh", sshConfig: { port: 22 }, extra: {} },
  ];

  it("lists cloud VMs after the saved hosts and flags this device and mobile mesh peers", async () => {
    answers.hosts_get_all = [...(answers.hosts_get_all as unknown[]), ...meshHosts.slice(0, 2)];
    const t = setup("allow", { vms, mesh });
    const { hosts } = (await t.run("list_hosts", {})) as { hosts: Record<string, unknown>[] };
    expect(hosts.map((h) => h.id)).toEqual(["h1", "m-self", "m-phone", "cloud-vm-box", "cloud-vm-cold"]);
    expect(hosts[1].is_mesh_self).toBe(true);
    expect(hosts[2].is_mesh_mobile).toBe(true);
    expect("is_mesh_self" in hosts[0] || "is_mesh_mobile" in hosts[0]).toBe(false);
    expect(hosts[4]).toEqual({
      id: "cloud-vm-cold", label: "cold", address: "", port: 22, kind: "kestrune-vm", tags: [], startup_commands: [], vm_status: "stopped",
    });
  });

  it("opens cloud VMs that run and refuses stopped ones and mobile peers", async () => {
    answers.hosts_get_all = [...(answers.hosts_get_all as unknown[]), ...meshHosts.slice(0, 3)];
    const t = setup("allow", { vms, mesh });
    expect(await t.run("open_terminal_tab", { host_id: "cloud-vm-box" })).toEqual({ session_id: "tab-3", host_label: "Build box" });
    // A VM not listed yet is opened; its status is not known to be wrong.
    expect(await t.run("open_terminal_tab", { host_id: "cloud-vm-new" })).toEqual({ session_id: "tab-3", host_label: "new" });
    await expect(t.run("open_terminal_tab", { host_id: "cloud-vm-cold" })).rejects.toThrow(
      'Kestrune VM "cold" is stopped — it must be running before a tab can be opened; ask the user to start it from the sidebar or kestrune.example',
    );
    await expect(t.run("open_terminal_tab", { host_id: "cloud-vm-" })).rejects.toThrow('no host with id "cloud-vm-"');
    await expect(t.run("open_terminal_tab", { host_id: "m-phone" })).rejects.toThrow(
      'host "m-phone" is a mobile mesh peer — it takes no inbound connections',
    );
    // A mesh device's synced row id finds the device.
    expect(await t.run("open_terminal_tab", { host_id: "row-pc" })).toEqual({ session_id: "tab-2", host_label: "desk" });
    expect(t.opened).toEqual(["vm box", "vm new", "host m-pc"]);
  });

  it("keeps mesh edits to what the mesh allows", async () => {
    answers.hosts_get_all = [...(answers.hosts_get_all as unknown[]), ...meshHosts];
    const t = setup("allow", { mesh });
    const cases: [Record<string, unknown>, string][] = [
      [{ host_id: "m-pc", port: 2222 }, 'mesh device "m-pc": port are owned by the mesh protocol and cannot be edited — editable fields for a mesh entry are label, tags, startup_commands'],
      [{ host_id: "m-phone", tags: ["x"] }, 'mesh device "m-phone" is a mobile peer — only label can be edited'],
      [{ host_id: "m-phone", label: "my phone" }, 'mesh device "m-phone": its sync-mirror row has not been pulled yet — retry after the next sync (tags-only edits work meanwhile)'],
      [{ host_id: "m-pc" }, "update_host: no fields supplied — nothing to change"],
    ];
    for (const [args, text] of cases) await expect(t.run("update_host", args)).rejects.toThrow(text);
    expect(t.asked).toEqual([]);
    expect(await t.run("update_host", { host_id: "m-pc", label: "desk 2", tags: ["lab"] })).toEqual({ updated: true });
    expect(t.asked[0]).toBe('Update mesh device "desk":\n\nlabel → desk 2\ntags → lab');
    const saved = calls.find((c) => c.cmd === "hosts_update")!;
    expect(saved.args.id).toBe("row-pc");
    expect((saved.args.host as { label: string }).label).toBe("desk 2");
    expect(t.overrides).toEqual([{ id: "m-pc", tags: ["lab"] }]);
  });

  it("lists the agent's own tab with its folder", async () => {
    const agentTab = { sessionId: "agent-1", type: "local", title: "Agent: w", isOpencode: true, cwd: "/home/u/w", view: { connectionStatus: "running" } } as unknown as McpTab;
    const t = setup("allow", { tabs: [agentTab] });
    const { terminals } = (await t.run("list_terminals", {})) as { terminals: Record<string, unknown>[] };
    expect(terminals[0].is_opencode).toBe(false);
    expect(terminals[1]).toEqual({ session_id: "agent-1", kind: "local", is_opencode: true, label: "Agent: w", status: "running", cwd: "/home/u/w" });
  });

  it("takes cloud-VM ids in the tmux tools and refuses mobile peers", async () => {
    answers.hosts_get_all = [...(answers.hosts_get_all as unknown[]), ...meshHosts];
    answers.settings_get = JSON.stringify([
      { id: "r1", name: "build", tmux_name: "kt-aaaaaaaa", host_id: "cloud-vm-box", created_at: 1, updated_at: 2 },
      { id: "r2", name: "cold", tmux_name: "kt-bbbbbbbb", host_id: "cloud-vm-cold", created_at: 1, updated_at: 2 },
      { id: "r3", name: "phone", tmux_name: "kt-cccccccc", host_id: "m-phone", created_at: 1, updated_at: 2 },
    ]);
    const t = setup("allow", { vms, mesh });
    const { tmux_sessions } = (await t.run("list_tmux_sessions", {})) as { tmux_sessions: Record<string, unknown>[] };
    expect(tmux_sessions[0]).toMatchObject({ host_label: "Build box", host_kind: "kestrune-vm" });
    expect(await t.run("attach_tmux_session", { record_id: "r1" })).toEqual({ session_id: "tab-3", reused: false, tmux_name: "kt-aaaaaaaa" });
    expect(t.opened).toEqual(["vm box tmux new-session -A -s kt-aaaaaaaa"]);
    await expect(t.run("attach_tmux_session", { record_id: "r2" })).rejects.toThrow(
      'Kestrune VM "cold" is stopped — it must be running before the session can attach; ask the user to start it',
    );
    await expect(t.run("attach_tmux_session", { record_id: "r3" })).rejects.toThrow(
      'record "phone" points at a mobile mesh peer — it takes no inbound connections',
    );
    await expect(t.run("create_tmux_session", { name: "x", host_id: "m-phone" })).rejects.toThrow(
      'host "m-phone" is a mobile mesh peer — it takes no inbound connections',
    );
    // Creating on a stopped VM keeps the record and says why it did not attach.
    answers.settings_get = "[]";
    const made = (await t.run("create_tmux_session", { name: "later", host_id: "cloud-vm-cold", attach: true })) as Record<string, unknown>;
    expect(made.created).toBe(true);
    expect(made.attach_skipped).toBe('Kestrune VM "cold" is stopped — it must be running before the session can attach; ask the user to start it');
    const stored = calls.filter((c) => c.cmd === "settings_set").pop()!;
    expect(JSON.parse(stored.args.value as string)[0].host_id).toBe("cloud-vm-cold");
  });
});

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
import { McpTools, type McpCloudVm, type McpHostApi, type McpTab } from "./tools";
import type { MeshOverride } from "./mesh";

function setup(verdict: Verdict, extra: { vms?: McpCloudVm[]; overrides?: Record<string, MeshOverride>; tabs?: McpTab[]; onAsk?: () => void } = {}) {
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
    meshOverrides: () => extra.overrides ?? {},
    setMeshOverride: (id, o) => void overrides.push({ id, ...o }),
  };
  const approvals = { ask: async (a: { body: string }) => (asked.push(a.body), extra.onAsk?.(), verdict) } as unknown as Approvals;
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
  // Mesh rows as sync brings them: this device's own published row, another desktop's and a
  // phone's, each typed and described by its extra.
  const meshRow = (id: string, label: string, address: string, os: string, key: string, more: Record<string, unknown> = {}) => ({
    id, label, address, port: 22, tags: [], hostType: "kestrune-mesh", sshConfig: { port: 22, username: "ada" },
    extra: { host_type: "kestrune-mesh", mesh_os: os, mesh_pubkey: key, mesh_owner_tolven: "u-1", ...more },
  });
  const SELF_KEY = "ssh-ed25519 AAAAC3NzaSelf";
  const meshHosts = [
    meshRow("m-self", "this pc", "100.64.0.7", "linux-x64", `${SELF_KEY} kestrune-mesh`),
    meshRow("m-phone", "phone", "100.64.0.2", "ios", "ssh-ed25519 AAAAC3NzaPhone"),
    meshRow("m-pc", "desk", "100.64.0.3", "linux-x64", "ssh-ed25519 AAAAC3NzaDesk", {
      startupCommands: [{ id: "c1", name: "", command: "htop" }, { id: "c2", name: "", command: "df" }],
    }),
  ];
  const withMesh = () => {
    answers.hosts_get_all = [...(answers.hosts_get_all as unknown[]), ...meshHosts];
    answers.mesh_ssh_identity = { fingerprint: "SHA256:x", publicKey: SELF_KEY };
  };

  it("lists cloud VMs after the saved hosts and flags this device and mobile mesh peers", async () => {
    withMesh();
    const t = setup("allow", { vms, overrides: { "m-pc": { tags: ["lab"] }, h1: { tags: ["not a mesh row"] } } });
    const { hosts } = (await t.run("list_hosts", {})) as { hosts: Record<string, unknown>[] };
    expect(hosts.map((h) => h.id)).toEqual(["h1", "m-self", "m-phone", "m-pc", "cloud-vm-box", "cloud-vm-cold"]);
    expect(hosts[0]).toEqual({ id: "h1", label: "web", address: "10.0.0.5", port: 22, kind: "ssh", tags: [], startup_commands: [] });
    expect(hosts[1]).toEqual({
      id: "m-self", label: "this pc", address: "100.64.0.7", port: 22, kind: "kestrune-mesh", tags: [], startup_commands: [], is_mesh_self: true,
    });
    expect(hosts[2]).toEqual({
      id: "m-phone", label: "phone", address: "100.64.0.2", port: 22, kind: "kestrune-mesh", tags: [], startup_commands: [], is_mesh_mobile: true,
    });
    // Another desktop: no flag; the tags the user keeps for it on this machine.
    expect(hosts[3]).toEqual({
      id: "m-pc", label: "desk", address: "100.64.0.3", port: 22, kind: "kestrune-mesh", tags: ["lab"],
      startup_commands: [{ name: "", command: "htop" }, { name: "", command: "df" }],
    });
    expect(hosts[5]).toEqual({
      id: "cloud-vm-cold", label: "cold", address: "", port: 22, kind: "kestrune-vm", tags: [], startup_commands: [], vm_status: "stopped",
    });
    // Without this device's key (signed out, no identity) nothing is taken for this device.
    answers.mesh_ssh_identity = null;
    const unknown = (await t.run("list_hosts", {})) as { hosts: Record<string, unknown>[] };
    expect(unknown.hosts.filter((h) => h.is_mesh_self)).toEqual([]);
    expect(unknown.hosts[2].is_mesh_mobile).toBe(true);
  });

  it("opens cloud VMs that run and refuses stopped ones and mobile peers", async () => {
    withMesh();
    const t = setup("allow", { vms });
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
    expect(await t.run("open_terminal_tab", { host_id: "m-pc" })).toEqual({ session_id: "tab-2", host_label: "desk" });
    expect(t.opened).toEqual(["vm box", "vm new", "host m-pc"]);
  });

  it("keeps mesh edits to what the mesh allows", async () => {
    withMesh();
    const t = setup("allow");
    const cases: [string, Record<string, unknown>, string][] = [
      ["update_host", { host_id: "m-pc", port: 2222 }, 'mesh device "m-pc": port are owned by the mesh protocol and cannot be edited — editable fields for a mesh entry are label, tags, startup_commands'],
      ["update_host", { host_id: "m-self", address: "1.2.3.4", username: "root", os: "" }, 'mesh device "m-self": address/username/os are owned by the mesh protocol'],
      ["update_host", { host_id: "m-phone", tags: ["x"] }, 'mesh device "m-phone" is a mobile peer — only label can be edited'],
      ["update_host", { host_id: "m-phone", startup_commands: [] }, 'mesh device "m-phone" is a mobile peer — only label can be edited'],
      ["update_host", { host_id: "m-pc" }, "update_host: no fields supplied — nothing to change"],
      ["update_host", { host_id: "m-gone", label: "x" }, 'no saved host with id "m-gone"'],
      ...["m-self", "m-pc", "m-phone"].map((id): [string, Record<string, unknown>, string] => ["delete_host", { host_id: id },
        `host "${id}" is a Kestrune Mesh device — mesh entries appear while the device is on the mesh and cannot be deleted here; remove the device from the mesh instead`]),
    ];
    for (const [tool, args, text] of cases) await expect(t.run(tool, args), JSON.stringify(args)).rejects.toThrow(text);
    expect(t.asked).toEqual([]);

    expect(await t.run("update_host", { host_id: "m-pc", label: "desk 2", tags: ["lab"], startup_commands: [{ command: "df" }, { command: "top" }] }))
      .toEqual({ updated: true });
    expect(t.asked[0]).toBe('Update mesh device "desk":\n\nlabel → desk 2\ntags → lab\nstartup commands → df ; top');
    const saved = calls.find((c) => c.cmd === "hosts_update")!.args as { id: string; host: { label: string; address: string; tags: string[]; extra: Record<string, unknown> } };
    expect(saved.id).toBe("m-pc");
    expect(saved.host.label).toBe("desk 2");
    // The row stays the device's: its address and mesh facts are untouched, tags stay local.
    expect(saved.host.address).toBe("100.64.0.3");
    expect(saved.host.tags).toEqual([]);
    expect(saved.host.extra.mesh_pubkey).toBe("ssh-ed25519 AAAAC3NzaDesk");
    const commands = saved.host.extra.startupCommands as { id: string; command: string }[];
    expect(commands.map((c) => [c.command, c.id === "c2"])).toEqual([["df", true], ["top", false]]);
    expect(saved.host.extra.startupCommandTombstones).toEqual(["c1"]);
    expect(t.overrides).toEqual([{ id: "m-pc", tags: ["lab"], startupCommands: commands }]);

    // A phone takes a new label.
    expect(await t.run("update_host", { host_id: "m-phone", label: "my phone" })).toEqual({ updated: true });
    expect(calls.filter((c) => c.cmd === "hosts_update").pop()!.args.id).toBe("m-phone");
  });

  it("writes a mesh edit into the row as it is after the user answers", async () => {
    withMesh();
    const pulled = { ...meshHosts[2], extra: { ...meshHosts[2].extra, mesh_serving: true } };
    const rest = (answers.hosts_get_all as { id: string }[]).filter((h) => h.id !== "m-pc");
    const t = setup("allow", { onAsk: () => void (answers.hosts_get_all = [...rest, pulled]) });
    expect(await t.run("update_host", { host_id: "m-pc", label: "desk 2" })).toEqual({ updated: true });
    const saved = calls.find((c) => c.cmd === "hosts_update")!.args as { host: { extra: Record<string, unknown> } };
    expect(saved.host.extra.mesh_serving).toBe(true);

    // Gone meanwhile: said, and nothing written.
    calls.length = 0;
    const gone = setup("allow", { onAsk: () => void (answers.hosts_get_all = rest) });
    answers.hosts_get_all = [...rest, meshHosts[2]];
    await expect(gone.run("update_host", { host_id: "m-pc", label: "desk 3" })).rejects.toThrow(
      'mesh device "m-pc": sync-mirror row m-pc not found in the DB',
    );
    expect(calls.some((c) => c.cmd === "hosts_update")).toBe(false);
    expect(gone.overrides).toEqual([]);
  });

  it("lists the agent's own tab with its folder", async () => {
    const agentTab = { sessionId: "agent-1", type: "local", title: "Agent: w", isOpencode: true, cwd: "/home/u/w", view: { connectionStatus: "running" } } as unknown as McpTab;
    const t = setup("allow", { tabs: [agentTab] });
    const { terminals } = (await t.run("list_terminals", {})) as { terminals: Record<string, unknown>[] };
    expect(terminals[0].is_opencode).toBe(false);
    expect(terminals[1]).toEqual({ session_id: "agent-1", kind: "local", is_opencode: true, label: "Agent: w", status: "running", cwd: "/home/u/w" });
  });

  it("takes cloud-VM ids in the tmux tools and refuses mobile peers", async () => {
    withMesh();
    answers.settings_get = JSON.stringify([
      { id: "r1", name: "build", tmux_name: "kt-aaaaaaaa", host_id: "cloud-vm-box", created_at: 1, updated_at: 2 },
      { id: "r2", name: "cold", tmux_name: "kt-bbbbbbbb", host_id: "cloud-vm-cold", created_at: 1, updated_at: 2 },
      { id: "r3", name: "phone", tmux_name: "kt-cccccccc", host_id: "m-phone", created_at: 1, updated_at: 2 },
    ]);
    const t = setup("allow", { vms });
    const { tmux_sessions } = (await t.run("list_tmux_sessions", {})) as { tmux_sessions: Record<string, unknown>[] };
    expect(tmux_sessions[0]).toMatchObject({ host_label: "Build box", host_kind: "kestrune-vm" });
    expect(tmux_sessions[2]).toMatchObject({ host_label: "phone", host_kind: "kestrune-mesh" });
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

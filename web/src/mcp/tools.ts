// The agent's tools as the interface carries them out: hosts, terminal tabs, port forwards and
// tmux session records, each asking the user's approval where the tool needs it. Failures are
// thrown as the texts the agent reads.
import { invoke } from "../lib/api";
import { asRecords, isMeshRow, newId, type Host } from "../lib/hosts";
import { utf8Bytes } from "../lib/format";
import type { TerminalView } from "../terminal/view";
import type { PortForward } from "../screens/forwards";
import { Approvals, type ApprovalAsk } from "./approval";
import type { McpRequest } from "./bridge";
import { hostKind, meshFacts, type MeshFacts, type MeshOverride } from "./mesh";
import { forwardText, isSealed, lastLines, newTmuxName, portError, sendKeysBody, toolTimeoutMs, type McpStartupCommand } from "./text";

export interface McpTab {
  sessionId: string;
  type: "ssh" | "local";
  host?: Host;
  customLabel?: string;
  title: string;
  /** The tmux session record the tab was opened for. */
  recordId?: string;
  /** A tab that runs the coding agent itself. */
  isOpencode?: boolean;
  /** The shell's working directory, when the interface knows it. */
  cwd?: string;
  view: TerminalView;
}

/** A cloud VM as the interface last listed it. */
export interface McpCloudVm {
  vm_name: string;
  display_name: string | null;
  public_ip: string | null;
  status: string;
}

export interface McpHostApi {
  tabs(): McpTab[];
  setCustomLabel(sessionId: string, label: string | null): void;
  /** Opens a tab for the host; gives the new session id. */
  openHost(host: Host, opts?: { startupCommand?: string; title?: string; recordId?: string }): Promise<string>;
  focus(sessionId: string): void;
  hostsChanged(): void;
  /** The account's cloud VMs the interface knows; [] before the first listing. */
  cloudVms(): McpCloudVm[];
  /** Opens a tab on the VM with its current address and key; gives the new session id. */
  openCloudVm(vm: McpCloudVm, opts?: { startupCommand?: string; title?: string; recordId?: string }): Promise<string>;
  /** Tags and startup commands the user keeps for mesh devices on this machine, by host id. */
  meshOverrides(): Record<string, MeshOverride>;
  setMeshOverride(hostId: string, override: MeshOverride): void;
}

type Args = Record<string, unknown>;
const DENIED = "user denied";
const AUTO_APPROVE = "opencode:auto-approve-input";
const TMUX_KEY = "tmux_sessions_v1";
const VM_PREFIX = "cloud-vm-";
const SITE = "kestrune.example";

interface TmuxRecord {
  id: string;
  name: string;
  tmux_name: string;
  host_id: string;
  cwd?: string;
  startup_command?: string;
  created_at: number;
  updated_at: number;
  [flag: string]: unknown;
}

const LAUNCH_FLAGS = ["launch_claude", "launch_opencode", "launch_kescode", "launch_codex", "launch_pi"] as const;

function str(v: unknown): string | undefined {
  return typeof v === "string" ? v : undefined;
}

function tabLabel(t: McpTab): string {
  return t.customLabel || t.host?.label || t.title;
}

function startupList(h: Host): McpStartupCommand[] {
  const raw = h.extra?.["startupCommands"];
  if (Array.isArray(raw)) {
    const out: McpStartupCommand[] = [];
    for (const c of raw as Record<string, unknown>[]) {
      const command = str(c?.command);
      if (!command || isSealed(command)) continue;
      const row: McpStartupCommand = { name: str(c.name) ?? "", command };
      if (typeof c.singleton === "boolean") row.singleton = c.singleton;
      out.push(row);
    }
    return out;
  }
  const legacy = h.startupCommand ?? "";
  return legacy.trim() && !isSealed(legacy) ? [{ name: "", command: legacy }] : [];
}

function vmRow(vm: McpCloudVm): Record<string, unknown> {
  return {
    id: VM_PREFIX + vm.vm_name, label: vm.display_name || vm.vm_name, address: vm.public_ip ?? "", port: 22,
    kind: "kestrune-vm", tags: [], startup_commands: [], vm_status: vm.status,
  };
}

export class McpTools {
  private opening = new Map<string, Promise<unknown>>();
  private tmuxWrite: Promise<unknown> = Promise.resolve();

  constructor(private readonly app: McpHostApi, private readonly approvals: Approvals) {}

  async run(req: McpRequest, receivedAt: number): Promise<unknown> {
    // The backend stops waiting at its time-out; a second early keeps a late approval from acting.
    const deadline = receivedAt + toolTimeoutMs(req.tool) - 1000;
    const a = req.args ?? {};
    switch (req.tool) {
      case "list_hosts": return this.listHosts();
      case "add_host": return this.addHost(a, deadline);
      case "update_host": return this.updateHost(a, deadline);
      case "delete_host": return this.deleteHost(a, deadline);
      case "list_terminals": return { terminals: this.app.tabs().map((t) => this.tabRow(t)) };
      case "open_terminal_tab": return this.openTab(a);
      case "read_terminal_buffer": return this.readBuffer(a);
      case "send_keys": return this.sendKeys(a, deadline);
      case "update_terminal_label": return this.updateLabel(a);
      case "create_port_forward": return this.createForward(a, deadline);
      case "update_port_forward": return this.updateForward(a, deadline);
      case "delete_port_forward": return this.deleteForward(a, deadline);
      case "list_tmux_sessions": return this.listTmux();
      case "attach_tmux_session": return this.attachTmux(a);
      case "create_tmux_session": return this.createTmux(a, deadline);
      case "rename_tmux_session": return this.renameTmux(a, deadline);
      case "delete_tmux_session": return this.deleteTmux(a, deadline);
      default: throw new Error(`unknown MCP tool: ${req.tool}`);
    }
  }

  // ---- approvals ----

  private async autoApprove(): Promise<boolean> {
    try {
      return (await invoke<string | null>("settings_get", { key: AUTO_APPROVE })) === "true";
    } catch {
      return false;
    }
  }

  /** True when allowed; false when denied; a late answer throws so nothing is done. */
  private async approve(ask: Omit<ApprovalAsk, "deadline">, deadline: number, always = false): Promise<boolean> {
    if (!always && (await this.autoApprove())) return true;
    const v = await this.approvals.ask({ ...ask, deadline });
    if (v === "expired") throw new Error("the approval came after the agent stopped waiting — nothing was done");
    return v === "allow";
  }

  // ---- hosts ----

  private async hosts(): Promise<Host[]> {
    return asRecords<Host>(await invoke("hosts_get_all"));
  }

  private async listHosts(): Promise<unknown> {
    const hosts = await this.hosts();
    const selfKey = hosts.some(isMeshRow) ? await this.selfMeshKey() : null;
    const overrides = this.app.meshOverrides();
    const rows = hosts.map((h) => this.hostRow(h, meshFacts(h, selfKey), isMeshRow(h) ? overrides[h.id] : undefined));
    return { hosts: [...rows, ...this.app.cloudVms().map(vmRow)] };
  }

  private hostRow(h: Host, mesh: MeshFacts, override?: MeshOverride): Record<string, unknown> {
    const row: Record<string, unknown> = {
      id: h.id, label: h.label, address: h.address, port: h.port, kind: hostKind(h),
      tags: override?.tags ?? h.tags ?? [], startup_commands: startupList(h),
    };
    if (h.groupId) row.group_id = h.groupId;
    if (h.notes) row.notes = h.notes;
    if (h.os) row.os = h.os;
    if (mesh.self) row.is_mesh_self = true;
    if (mesh.mobile) row.is_mesh_mobile = true;
    return row;
  }

  /** This device's mesh public key, which its own published row carries; null when unknown. */
  private async selfMeshKey(): Promise<string | null> {
    try {
      const id = await invoke<{ publicKey?: unknown } | null>("mesh_ssh_identity");
      return typeof id?.publicKey === "string" && id.publicKey ? id.publicKey : null;
    } catch {
      return null;
    }
  }

  private async meshOf(h: Host): Promise<MeshFacts> {
    return isMeshRow(h) ? meshFacts(h, await this.selfMeshKey()) : { self: false, mobile: false };
  }

  /** A saved host by its id. A mesh device is listed as its synced row, so a device's id is its
   * row's id. */
  private async findHost(id: string): Promise<Host | undefined> {
    return (await this.hosts()).find((h) => h.id === id);
  }

  /** A cloud-VM id ("cloud-vm-" and the VM's name) as the interface knows the VM. */
  private cloudVm(id: string): { name: string; vm?: McpCloudVm } | undefined {
    if (!id.startsWith(VM_PREFIX)) return undefined;
    const name = id.slice(VM_PREFIX.length);
    return { name, vm: this.app.cloudVms().find((v) => v.vm_name === name) };
  }

  private normaliseStartup(list: unknown, old: Record<string, unknown>[] = []): Record<string, unknown>[] {
    const taken = new Set<string>();
    const out: Record<string, unknown>[] = [];
    for (const c of Array.isArray(list) ? (list as Record<string, unknown>[]) : []) {
      const command = str(c?.command);
      if (!command || !command.trim()) continue;
      const prev = old.find((o) => o.command === command && !taken.has(String(o.id)));
      const id = prev ? String(prev.id) : newId();
      taken.add(id);
      const row: Record<string, unknown> = { id, name: (str(c.name) ?? "").trim(), command };
      if (typeof c.singleton === "boolean") row.singleton = c.singleton;
      out.push(row);
    }
    return out;
  }

  private async addHost(a: Args, deadline: number): Promise<unknown> {
    const label = (str(a.label) ?? "").trim();
    if (!label) throw new Error("add_host requires a non-empty label");
    const address = (str(a.address) ?? "").trim();
    if (!address) throw new Error("add_host requires a non-empty address");
    const port = a.port === null || a.port === undefined ? 22 : a.port;
    const bad = portError("port", port);
    if (bad) throw new Error(bad);
    const user = (str(a.username) ?? "").trim() || "root";
    const startup = this.normaliseStartup(a.startup_commands);
    const summary = startup.length ? `\nstartup: ${startup.map((c) => c.command).join(" ; ")}` : "";
    const ok = await this.approve({
      title: "KesCode → host registry", allow: "Allow", deny: "Deny",
      body: `Save new host "${label}":\n\n${user}@${address}:${port}${summary}\n\n(no credentials — add a password/key later in the UI)`,
    }, deadline);
    if (!ok) return { created: false, reason: DENIED };
    const now = Date.now();
    const host: Host = {
      id: crypto.randomUUID(), label, address, port: port as number, tags: (a.tags as string[] | null) ?? [],
      notes: str(a.notes) || null, os: str(a.os) || null, groupId: null, identityId: null, startupSnippetId: null,
      startupCommand: (startup[0]?.command as string | undefined) ?? null,
      sshConfig: { port: port as number, username: user, password: null, privateKey: null, passphrase: null },
      createdAt: now, updatedAt: now, hostType: "ssh", extra: startup.length ? { startupCommands: startup } : {},
    };
    await invoke("hosts_create", { host });
    this.app.hostsChanged();
    return { created: true, host_id: host.id };
  }

  /** The startup list `list` makes of the host's: unchanged commands keep their rows, and the
   * rows it drops are marked deleted so that sync removes them on the other devices. */
  private withStartup(h: Host, list: unknown): Host {
    const extra = { ...(h.extra ?? {}) };
    const old = (Array.isArray(extra["startupCommands"]) ? extra["startupCommands"] : []) as Record<string, unknown>[];
    const rows = this.normaliseStartup(list, old);
    const kept = new Set(rows.map((r) => r.id));
    const marks = [...((extra["startupCommandTombstones"] as string[] | undefined) ?? []),
      ...old.map((o) => String(o.id)).filter((x) => !kept.has(x))];
    extra["startupCommands"] = rows;
    if (marks.length) extra["startupCommandTombstones"] = marks;
    return { ...h, extra, startupCommand: (rows[0]?.command as string | undefined) ?? null };
  }

  private startupLine(list: unknown): string {
    const rows = this.normaliseStartup(list);
    return `startup commands → ${rows.length ? rows.map((r) => r.command).join(" ; ") : "(cleared)"}`;
  }

  private async updateHost(a: Args, deadline: number): Promise<unknown> {
    const id = str(a.host_id);
    if (!id) throw new Error("a host_id is required");
    const host = await this.findHost(id);
    if (!host) throw new Error(`no saved host with id "${id}"`);
    if (isMeshRow(host)) return this.updateMesh(id, host, a, deadline);
    let next: Host = { ...host, sshConfig: { ...host.sshConfig } };
    const lines: string[] = [];
    const label = str(a.label)?.trim();
    if (label) { next.label = label; lines.push(`label → ${label}`); }
    const address = str(a.address)?.trim();
    if (address) { next.address = address; lines.push(`address → ${address}`); }
    if (a.port !== null && a.port !== undefined) {
      const bad = portError("port", a.port);
      if (bad) throw new Error(bad);
      next.port = a.port as number;
      next.sshConfig.port = a.port as number;
      lines.push(`port → ${String(a.port)}`);
    }
    const user = str(a.username)?.trim();
    if (user) { next.sshConfig.username = user; lines.push(`username → ${user}`); }
    if (Array.isArray(a.tags)) {
      next.tags = a.tags as string[];
      lines.push(`tags → ${next.tags.length ? next.tags.join(", ") : "(none)"}`);
    }
    for (const k of ["notes", "os"] as const) {
      const v = str(a[k]);
      if (v === undefined) continue;
      next[k] = v || null;
      lines.push(`${k} → ${v || "(cleared)"}`);
    }
    if (Array.isArray(a.startup_commands)) {
      next = this.withStartup(next, a.startup_commands);
      lines.push(this.startupLine(a.startup_commands));
    }
    if (!lines.length) throw new Error("update_host: no fields supplied — nothing to change");
    next.updatedAt = Date.now();
    const ok = await this.approve({
      title: "KesCode → host registry", allow: "Allow", deny: "Deny",
      body: `Update saved host "${host.label}":\n\n${lines.join("\n")}`,
    }, deadline);
    if (!ok) return { updated: false, reason: DENIED };
    delete next.credentialsLocked;
    await invoke("hosts_update", { id: host.id, host: next });
    this.app.hostsChanged();
    return { updated: true };
  }

  private async updateMesh(id: string, host: Host, a: Args, deadline: number): Promise<unknown> {
    const given = (k: string) => a[k] !== null && a[k] !== undefined;
    const owned = ["address", "port", "username", "notes", "os"].filter(given);
    if (owned.length)
      throw new Error(`mesh device "${id}": ${owned.join("/")} are owned by the mesh protocol and cannot be edited — editable fields for a mesh entry are label, tags, startup_commands`);
    if ((await this.meshOf(host)).mobile && (given("tags") || given("startup_commands")))
      throw new Error(`mesh device "${id}" is a mobile peer — only label can be edited`);
    const lines: string[] = [];
    const label = str(a.label)?.trim();
    if (label) lines.push(`label → ${label}`);
    const tags = Array.isArray(a.tags) ? (a.tags as string[]) : undefined;
    if (tags) lines.push(`tags → ${tags.length ? tags.join(", ") : "(none)"}`);
    const startup = Array.isArray(a.startup_commands) ? a.startup_commands : undefined;
    if (startup) lines.push(this.startupLine(startup));
    if (!lines.length) throw new Error("update_host: no fields supplied — nothing to change");
    const ok = await this.approve({
      title: "KesCode → host registry", allow: "Allow", deny: "Deny",
      body: `Update mesh device "${host.label}":\n\n${lines.join("\n")}`,
    }, deadline);
    if (!ok) return { updated: false, reason: DENIED };
    let rows: Record<string, unknown>[] | undefined;
    if (label || startup) {
      // Read again: a pull while the user was asked may have changed the row.
      const row = await this.findHost(host.id);
      if (!row) throw new Error(`mesh device "${id}": sync-mirror row ${host.id} not found in the DB`);
      let next: Host = { ...row, updatedAt: Date.now() };
      if (label) next.label = label;
      if (startup) {
        next = this.withStartup(next, startup);
        rows = next.extra!["startupCommands"] as Record<string, unknown>[];
      }
      delete next.credentialsLocked;
      await invoke("hosts_update", { id: row.id, host: next });
    }
    if (tags || rows) this.app.setMeshOverride(host.id, { ...(tags ? { tags } : {}), ...(rows ? { startupCommands: rows } : {}) });
    this.app.hostsChanged();
    return { updated: true };
  }

  private async deleteHost(a: Args, deadline: number): Promise<unknown> {
    const id = str(a.host_id);
    if (!id) throw new Error("a host_id is required");
    const host = await this.findHost(id);
    if (!host) throw new Error(`no saved host with id "${id}"`);
    if (isMeshRow(host))
      throw new Error(`host "${id}" is a Kestrune Mesh device — mesh entries appear while the device is on the mesh and cannot be deleted here; remove the device from the mesh instead`);
    const ok = await this.approve({
      title: "KesCode → delete host", allow: "Delete", deny: "Keep",
      body: `Delete saved host "${host.label}" (${host.address}:${host.port})?\n\nThis removes it from this device AND syncs the deletion to your other devices.`,
    }, deadline, true);
    if (!ok) return { deleted: false, reason: DENIED };
    await invoke("hosts_delete", { id: host.id });
    this.app.hostsChanged();
    return { deleted: true };
  }

  // ---- terminal tabs ----

  private tabRow(t: McpTab): Record<string, unknown> {
    const row: Record<string, unknown> = {
      session_id: t.sessionId, kind: t.type === "ssh" ? "ssh" : "local", is_opencode: t.isOpencode === true, label: tabLabel(t),
    };
    const addr = t.host?.address;
    if (addr && addr !== "localhost" && addr !== "opencode") row.host_address = addr;
    const port = t.host ? t.host.sshConfig.port || t.host.port : 0;
    if (port > 0) row.host_port = port;
    row.status = t.view.connectionStatus;
    if (t.cwd) row.cwd = t.cwd;
    return row;
  }

  private tab(id: unknown, tool: string): McpTab {
    const t = this.app.tabs().find((x) => x.sessionId === id);
    if (!t) throw new Error(`no terminal session with id "${String(id)}"`);
    if (t.type !== "ssh" && t.type !== "local")
      throw new Error(`session "${String(id)}" is type "${String(t.type ?? "unknown")}" — ${tool} only supports ssh/local terminal tabs`);
    return t;
  }

  private async openTab(a: Args): Promise<unknown> {
    const id = str(a.host_id);
    if (!id) throw new Error("open_terminal_tab requires a host_id");
    const cloud = this.cloudVm(id);
    if (cloud) {
      if (!cloud.name) throw new Error(`no host with id "${id}"`);
      const vm = this.runningVm(cloud, `it must be running before a tab can be opened; ask the user to start it from the sidebar or ${SITE}`);
      const sessionId = await this.serialOpen(id, () => this.app.openCloudVm(vm));
      return { session_id: sessionId, host_label: vm.display_name || vm.vm_name };
    }
    const host = await this.findHost(id);
    if (!host) throw new Error(`no host with id "${id}"`);
    if ((await this.meshOf(host)).mobile) throw new Error(`host "${id}" is a mobile mesh peer — it takes no inbound connections`);
    const sessionId = await this.serialOpen(host.id, () => this.app.openHost(host));
    return { session_id: sessionId, host_label: host.label };
  }

  /** The VM to open; refused when its known status is not "running". */
  private runningVm(cloud: { name: string; vm?: McpCloudVm }, then: string): McpCloudVm {
    const vm = cloud.vm ?? { vm_name: cloud.name, display_name: null, public_ip: null, status: "" };
    if (cloud.vm && vm.status !== "running")
      throw new Error(`Kestrune VM "${vm.display_name || vm.vm_name}" is ${vm.status} — ${then}`);
    return vm;
  }

  /** Opens of one host run one after another. */
  private serialOpen<T>(hostId: string, open: () => Promise<T>): Promise<T> {
    const prev = this.opening.get(hostId) ?? Promise.resolve();
    const run = prev.catch(() => undefined).then(open);
    this.opening.set(hostId, run.catch(() => undefined));
    return run;
  }

  private readBuffer(a: Args): unknown {
    const t = this.tab(a.session_id, "read_terminal_buffer");
    const lines = typeof a.lines === "number" ? a.lines : 200;
    return lastLines(t.view.recentOutput(), lines);
  }

  private async sendKeys(a: Args, deadline: number): Promise<unknown> {
    const text = str(a.text) ?? "";
    if (isSealed(text)) throw new Error("COMMAND_BODY_UNAVAILABLE");
    const t = this.tab(a.session_id, "send_keys");
    const enter = a.append_newline === true;
    const ok = await this.approve({
      title: "KesCode → terminal", allow: "Send", deny: "Deny", body: sendKeysBody(text, tabLabel(t), enter),
    }, deadline);
    if (!ok) return { sent: false, reason: DENIED };
    const bytes = utf8Bytes(text);
    if (enter) bytes.push(0x0d);
    try {
      await t.view.writeInput(bytes);
    } catch (e) {
      const msg = e instanceof Error ? e.message : typeof e === "string" ? e : "";
      throw new Error(msg || (t.type === "local" ? "local.write failed" : "ssh.write failed"), { cause: e });
    }
    return { sent: true };
  }

  private updateLabel(a: Args): unknown {
    const t = this.app.tabs().find((x) => x.sessionId === a.session_id);
    if (!t) return { updated: false, reason: `no terminal session with id "${String(a.session_id)}"` };
    this.tab(a.session_id, "update_terminal_label");
    const label = (str(a.label) ?? "").trim();
    this.app.setCustomLabel(t.sessionId, label || null);
    return { updated: true };
  }

  // ---- port forwards ----

  private async forwards(): Promise<PortForward[]> {
    return (await invoke<PortForward[]>("port_forward_list")) ?? [];
  }

  private async createForward(a: Args, deadline: number): Promise<unknown> {
    const id = a.session_id;
    const t = this.app.tabs().find((x) => x.sessionId === id);
    if (!t) throw new Error(`no terminal session with id "${String(id)}"`);
    if (t.type !== "ssh") throw new Error(`session "${String(id)}" is type "${t.type}" — port forwarding requires a connected ssh session`);
    if (t.view.connectionStatus !== "connected")
      throw new Error(`session "${String(id)}" is "${t.view.connectionStatus}" — it must be connected to create a forward`);
    for (const f of ["local_port", "remote_port"]) {
      const bad = portError(f, a[f]);
      if (bad) throw new Error(bad);
    }
    const remoteHost = str(a.remote_host) ?? "";
    if (!remoteHost) throw new Error("remote_host is required");
    const lp = a.local_port as number, rp = a.remote_port as number;
    const ok = await this.approve({
      title: "KesCode → port forward", allow: "Allow", deny: "Deny",
      body: `Open a port forward on "${tabLabel(t)}":\n\n${forwardText(lp, remoteHost, rp)}`,
    }, deadline);
    if (!ok) return { created: false, reason: DENIED };
    const fid = `pf-${Date.now()}`;
    await this.start(fid, t.sessionId, lp, remoteHost, rp, "port_forward_start_local failed");
    return { created: true, forward: this.forwardRow(fid, t.sessionId, lp, remoteHost, rp) };
  }

  private forwardRow(id: string, ssh: string, lp: number, rh: string, rp: number) {
    return { id, ssh_id: ssh, forward_type: "local", local_port: lp, remote_host: rh, remote_port: rp, status: "active" };
  }

  private async start(id: string, ssh: string, lp: number, rh: string, rp: number, fallback: string): Promise<void> {
    try {
      await invoke("port_forward_start_local", { forwardId: id, sshId: ssh, localPort: lp, remoteHost: rh, remotePort: rp });
    } catch (e) {
      throw new Error((typeof e === "string" ? e : e instanceof Error ? e.message : "") || fallback, { cause: e });
    }
  }

  private async updateForward(a: Args, deadline: number): Promise<unknown> {
    const fid = str(a.forward_id);
    if (!fid) throw new Error("update_port_forward requires a forward_id");
    const cur = (await this.forwards()).find((f) => f.id === fid && f.status !== "stopped");
    if (!cur) throw new Error(`no active port forward with id "${fid}"`);
    const lp = (a.local_port ?? cur.local_port) as number;
    const rp = (a.remote_port ?? cur.remote_port) as number;
    for (const [f, v] of [["local_port", lp], ["remote_port", rp]] as const) {
      const bad = portError(f, v);
      if (bad) throw new Error(bad);
    }
    const rh = (a.remote_host ?? cur.remote_host) as string;
    if (!rh) throw new Error("remote_host cannot be empty");
    const t = this.app.tabs().find((x) => x.sessionId === cur.ssh_id);
    if (!t || t.view.connectionStatus !== "connected")
      throw new Error(`the forward's ssh session (${cur.ssh_id}) is no longer connected — cannot rebind`);
    const ok = await this.approve({
      title: "KesCode → port forward", allow: "Allow", deny: "Deny",
      body: `Update port forward on "${tabLabel(t)}":\n\n${forwardText(cur.local_port, cur.remote_host, cur.remote_port, " ")}\nbecomes\n${forwardText(lp, rh, rp, " ")}`,
    }, deadline);
    if (!ok) return { updated: false, reason: DENIED };
    try {
      await invoke("port_forward_stop", { forwardId: fid });
    } catch (e) {
      throw new Error((typeof e === "string" ? e : "") || "port_forward_stop failed during update", { cause: e });
    }
    try {
      await this.start(fid, cur.ssh_id, lp, rh, rp, "rebind failed during update");
    } catch (e) {
      let restored = true;
      try {
        await this.start(fid, cur.ssh_id, cur.local_port, cur.remote_host, cur.remote_port, "");
      } catch {
        restored = false;
      }
      throw new Error(`${(e as Error).message} — ${restored ? "original forward restored" : "original forward could NOT be restored"}`, { cause: e });
    }
    return { updated: true, forward: this.forwardRow(fid, cur.ssh_id, lp, rh, rp) };
  }

  private async deleteForward(a: Args, deadline: number): Promise<unknown> {
    const fid = str(a.forward_id);
    if (!fid) throw new Error("delete_port_forward requires a forward_id");
    const cur = (await this.forwards()).find((f) => f.id === fid && f.status !== "stopped");
    if (!cur) return { deleted: true };
    const ok = await this.approve({
      title: "KesCode → port forward", allow: "Allow", deny: "Deny",
      body: `Stop port forward:\n\n${forwardText(cur.local_port, cur.remote_host, cur.remote_port)}`,
    }, deadline);
    if (!ok) return { deleted: false, reason: DENIED };
    try {
      await invoke("port_forward_remove", { forwardId: fid });
    } catch (e) {
      throw new Error((typeof e === "string" ? e : "") || "port_forward_stop failed", { cause: e });
    }
    return { deleted: true };
  }

  // ---- tmux session records ----

  private async tmuxRecords(): Promise<TmuxRecord[] | null> {
    const text = await invoke<string | null>("settings_get", { key: TMUX_KEY }).catch(() => null);
    if (!text) return [];
    try {
      const v = JSON.parse(text) as unknown;
      return Array.isArray(v) ? (v as TmuxRecord[]) : null;
    } catch {
      return null;
    }
  }

  /** Serialises read-modify-write of the records. */
  private editTmux<T>(fn: (list: TmuxRecord[]) => { list?: TmuxRecord[]; out: T }): Promise<T> {
    const run = this.tmuxWrite.catch(() => undefined).then(async () => {
      const list = await this.tmuxRecords();
      if (list === null) throw new Error("tmux_sessions_v1 is unreadable — refusing to overwrite it");
      const r = fn(list);
      if (r.list) await invoke("settings_set", { key: TMUX_KEY, value: JSON.stringify(r.list) });
      return r.out;
    });
    this.tmuxWrite = run;
    return run;
  }

  private async listTmux(): Promise<unknown> {
    const list = (await this.tmuxRecords()) ?? [];
    const hosts = await this.hosts().catch(() => [] as Host[]);
    const rows = list.map((r) => {
      const row: Record<string, unknown> = { record_id: r.id, name: r.name, tmux_name: r.tmux_name, host_id: r.host_id };
      const h = hosts.find((x) => x.id === r.host_id);
      const cloud = h ? undefined : this.cloudVm(r.host_id);
      if (h) { row.host_label = h.label; row.host_kind = hostKind(h); }
      else if (cloud) { row.host_label = cloud.vm?.display_name || cloud.name; row.host_kind = "kestrune-vm"; }
      if (r.cwd) row.cwd = r.cwd;
      if (r.startup_command) row.startup_command = r.startup_command;
      for (const f of ["launch_claude", "launch_kescode", "launch_codex", "launch_pi", "background_subagents",
        "auto_approve_permissions", "kescode_beta", "kescode_alpha", "kescode_pure_async", "kvt_auth"])
        if (r[f] === true) row[f] = true;
      if (r.launch_opencode === true) { row.launch_opencode = true; row.opencode_major = r.opencode_major === 1 ? 1 : 2; }
      const tab = this.app.tabs().find((t) => t.recordId === r.id);
      if (tab) { row.attached_session_id = tab.sessionId; row.attached_status = tab.view.connectionStatus; }
      row.created_at = r.created_at;
      row.updated_at = r.updated_at;
      return row;
    });
    return { tmux_sessions: rows };
  }

  private async record(id: unknown): Promise<TmuxRecord> {
    const r = ((await this.tmuxRecords()) ?? []).find((x) => x.id === id);
    if (!r) throw new Error(`no tmux session record with id "${String(id)}"`);
    return r;
  }

  private async attachTmux(a: Args): Promise<unknown> {
    if (!str(a.record_id)) throw new Error("attach_tmux_session requires a record_id");
    const r = await this.record(a.record_id);
    return this.attachRecord(r);
  }

  private async attachRecord(r: TmuxRecord): Promise<Record<string, unknown>> {
    const open = this.app.tabs().find((t) => t.recordId === r.id);
    if (open) {
      this.app.focus(open.sessionId);
      return { session_id: open.sessionId, reused: true, tmux_name: r.tmux_name };
    }
    const attach = `tmux new-session -A -s ${r.tmux_name}${r.cwd ? ` -c '${r.cwd.replace(/'/g, "'\\''")}'` : ""}`;
    const opts = { startupCommand: attach, title: r.name, recordId: r.id };
    const cloud = this.cloudVm(r.host_id);
    if (cloud?.name) {
      const vm = this.runningVm(cloud, "it must be running before the session can attach; ask the user to start it");
      const sessionId = await this.serialOpen(r.host_id, () => this.app.openCloudVm(vm, opts));
      return { session_id: sessionId, reused: false, tmux_name: r.tmux_name };
    }
    const host = await this.findHost(r.host_id);
    if (!host)
      throw new Error(`record "${r.name}" points at host id "${r.host_id}", which no longer resolves on this device — ask the user to repoint it in the sidebar's Sessions section`);
    if ((await this.meshOf(host)).mobile) throw new Error(`record "${r.name}" points at a mobile mesh peer — it takes no inbound connections`);
    const sessionId = await this.serialOpen(host.id, () => this.app.openHost(host, opts));
    return { session_id: sessionId, reused: false, tmux_name: r.tmux_name };
  }

  private async createTmux(a: Args, deadline: number): Promise<unknown> {
    const name = (str(a.name) ?? "").trim();
    if (!name) throw new Error("a non-empty name is required");
    const hostId = str(a.host_id);
    if (!hostId) throw new Error("a host_id is required");
    if (a.launch_kescode === true && a.kescode_beta === true && a.kescode_alpha === true)
      throw new Error("kescode_beta and kescode_alpha are mutually exclusive — pick one channel");
    if (a.launch_opencode === true && a.opencode_major !== null && a.opencode_major !== undefined && a.opencode_major !== 1 && a.opencode_major !== 2)
      throw new Error("opencode_major must be 1 or 2");
    const launches = LAUNCH_FLAGS.filter((f) => a[f] === true);
    if (launches.length > 1)
      throw new Error("launch_claude, launch_opencode, launch_kescode, launch_codex and launch_pi are mutually exclusive — they share the pane stdin");
    const startup = str(a.startup_command);
    if (launches.length && startup && startup.trim())
      throw new Error("startup_command is mutually exclusive with the launch flags — the agent line and the command share the pane stdin; pick one");
    const cloud = this.cloudVm(hostId);
    const host = cloud?.name ? undefined : await this.findHost(hostId);
    if (!host && !cloud?.name) throw new Error(`no host with id "${hostId}"`);
    if (host && (await this.meshOf(host)).mobile) throw new Error(`host "${hostId}" is a mobile mesh peer — it takes no inbound connections`);
    const hostLabel = host ? host.label : cloud!.vm?.display_name || cloud!.name;
    const major = a.opencode_major === 2 ? 2 : 1;
    const lines = [`Create remote session "${name}" on "${hostLabel}"?`];
    const agent: Record<string, string> = {
      launch_claude: "Launches Claude Code in the session on first attach.",
      launch_opencode: `Launches OpenCode ${major}.x in the session on first attach.`,
      launch_kescode: "Launches KesCode in the session on first attach.",
      launch_codex: "Launches Codex CLI in the session on first attach.",
      launch_pi: "Launches the pi coding agent in the session on first attach.",
    };
    if (launches[0]) lines.push(agent[launches[0]]);
    const family = a.launch_opencode === true || a.launch_kescode === true;
    if (family && a.background_subagents === true) lines.push("Runs sub-agents in the background (OPENCODE_EXPERIMENTAL_BACKGROUND_SUBAGENTS=true).");
    if (family && a.auto_approve_permissions === true) lines.push("Auto-approves permissions that are not explicitly denied (--auto).");
    const channel = a.kescode_alpha === true ? "alpha" : a.kescode_beta === true ? "beta" : "";
    if (a.launch_kescode === true && channel)
      lines.push(`Installs/updates KesCode from its npm ${channel} channel (@kestrune/kescode@${channel}) instead of the latest stable release.`);
    if (a.launch_kescode === true && a.kescode_pure_async === true)
      lines.push("Starts KesCode in pure async mode (KESCODE_PURE_ASYNC=1): bash and task calls run in the background.");
    const ok = await this.approve({
      title: "KesCode → remote sessions", allow: "Allow", deny: "Deny",
      body: `${lines.join("\n")}\n\nThe record syncs to your other devices.`,
    }, deadline);
    if (!ok) return { created: false, reason: DENIED };
    const now = Date.now();
    const rec: TmuxRecord = { id: crypto.randomUUID(), name, tmux_name: newTmuxName(), host_id: host ? host.id : hostId, created_at: now, updated_at: now };
    const cwd = str(a.cwd)?.trim();
    if (cwd) rec.cwd = cwd;
    if (startup && startup.trim()) rec.startup_command = startup;
    for (const f of LAUNCH_FLAGS) if (a[f] === true) rec[f] = true;
    if (a.launch_opencode === true) rec.opencode_major = major;
    if (family) for (const f of ["background_subagents", "auto_approve_permissions"]) if (a[f] === true) rec[f] = true;
    if (a.launch_kescode === true) for (const f of ["kescode_beta", "kescode_alpha", "kescode_pure_async"]) if (a[f] === true) rec[f] = true;
    await this.editTmux((list) => ({ list: [...list, rec], out: null }));
    const out: Record<string, unknown> = { created: true, record_id: rec.id, tmux_name: rec.tmux_name };
    if (a.attach === true) {
      try {
        out.session_id = (await this.attachRecord(rec)).session_id;
      } catch (e) {
        out.attach_skipped = e instanceof Error ? e.message : String(e);
      }
    }
    return out;
  }

  private async renameTmux(a: Args, deadline: number): Promise<unknown> {
    if (!str(a.record_id)) throw new Error("a record_id is required");
    const name = (str(a.name) ?? "").trim();
    if (!name) throw new Error("a non-empty name is required");
    const r = await this.record(a.record_id);
    const ok = await this.approve({
      title: "KesCode → remote sessions", allow: "Allow", deny: "Deny",
      body: `Rename remote session "${r.name}" to "${name}"?`,
    }, deadline);
    if (!ok) return { renamed: false, reason: DENIED };
    const found = await this.editTmux((list) => {
      const i = list.findIndex((x) => x.id === r.id);
      if (i < 0) return { out: false };
      const next = [...list];
      next[i] = { ...list[i], name, updated_at: Date.now() };
      return { list: next, out: true };
    });
    if (!found) return { renamed: false, reason: "the record was deleted (possibly from another device) before the rename landed" };
    const tab = this.app.tabs().find((t) => t.recordId === r.id);
    if (tab) this.app.setCustomLabel(tab.sessionId, name);
    return { renamed: true };
  }

  private async deleteTmux(a: Args, deadline: number): Promise<unknown> {
    if (!str(a.record_id)) throw new Error("a record_id is required");
    const r = await this.record(a.record_id);
    const ok = await this.approve({
      title: "OpenCode → delete remote session", allow: "Delete", deny: "Keep",
      body: `Delete remote session record "${r.name}" (tmux "${r.tmux_name}")?\n\nThe tmux session on the host keeps running; only the record is removed, on this device AND your other devices.`,
    }, deadline, true);
    if (!ok) return { deleted: false, reason: DENIED };
    await this.editTmux((list) => ({ list: list.filter((x) => x.id !== r.id), out: null }));
    return { deleted: true };
  }
}

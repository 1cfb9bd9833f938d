// Opening a connected SSH session's host in the local VS Code: prepare the host (our key, facts
// about it), forward a local port to its SSH server, check the forward reaches an SSH server,
// then write the editor's entry and launch. Also the stop of the editor's server on the host.
import { invoke } from "./api";

export interface PrepareInfo {
  user: string | null;
  home: string | null;
  memTotalKb: number | null;
  sshdAddr: string | null;
  sshdPort: number | null;
  osName: string | null;
  prepared: boolean;
}

export interface LaunchResult {
  alias: string;
  uri: string;
  extensionOk: boolean;
}

export interface VscodeTarget {
  sessionId: string;
  recordId: string;
  hostId: string;
  hostPort: number;
  configuredUser?: string | null;
  workingDir?: string | null;
}

export interface VscodeUi {
  confirm(text: string): Promise<boolean>;
  progress(text: string): void;
}

/** Below 7.5 GiB the editor's server may crowd the host. */
export const LOW_MEMORY_KB = 7864320;

export function tunnelTarget(info: PrepareInfo, hostPort: number): { host: string; port: number } {
  if (info.sshdAddr && info.sshdPort && info.sshdPort > 0) return { host: info.sshdAddr, port: info.sshdPort };
  return { host: "127.0.0.1", port: hostPort };
}

export function launchValues(info: PrepareInfo, t: VscodeTarget): { username: string; remotePath: string; remotePlatform: string } {
  return {
    username: info.user || t.configuredUser || "root",
    remotePath: t.workingDir || info.home || "/",
    remotePlatform: info.osName === "Darwin" ? "macOS" : "linux",
  };
}

export function forwardId(recordId: string): string {
  return `vscode-${recordId}`;
}

/** Runs the whole open; resolves with the launch result, or null when the person declined. */
export async function openInVscode(t: VscodeTarget, ui: VscodeUi): Promise<LaunchResult | null> {
  const detect = await invoke<{ installed: boolean }>("vscode_detect_local");
  if (!detect.installed) throw new Error("VS Code is not installed on this machine (no `code` command found).");
  ui.progress("Preparing the host…");
  const info = await invoke<PrepareInfo>("vscode_prepare_remote", { sessionId: t.sessionId });
  if (info.memTotalKb && info.memTotalKb > 0 && info.memTotalKb < LOW_MEMORY_KB) {
    const gib = (info.memTotalKb / 1048576).toFixed(1);
    if (!(await ui.confirm(`This host has only ${gib} GiB of memory; the VS Code server may slow it down. Continue?`)))
      return null;
  }
  ui.progress("Opening the tunnel…");
  const target = tunnelTarget(info, t.hostPort);
  const id = forwardId(t.recordId);
  await invoke("port_forward_stop", { forwardId: id }).catch(() => {});
  const port = await invoke<number>("port_forward_start_local", {
    forwardId: id,
    sshId: t.sessionId,
    localPort: 0,
    remoteHost: target.host,
    remotePort: target.port,
  });
  try {
    await invoke<string>("vscode_probe_tunnel", { localPort: port });
  } catch (e) {
    await invoke("port_forward_stop", { forwardId: id }).catch(() => {});
    throw e;
  }
  ui.progress("Starting VS Code…");
  return invoke<LaunchResult>("vscode_launch_remote", {
    recordId: t.recordId,
    hostKeyId: t.hostId,
    localPort: port,
    ...launchValues(info, t),
  });
}

export async function stopVscodeServer(name: string, recordId: string, liveSessionId: string, ui: VscodeUi): Promise<number | null> {
  if (!(await ui.confirm(`Stop VS Code Server for “${name}”?`))) return null;
  await invoke("port_forward_stop", { forwardId: forwardId(recordId) }).catch(() => {});
  return invoke<number>("vscode_stop_remote", { liveSessionId });
}

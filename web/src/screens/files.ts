// SFTP browser beside a local pane: list, navigate, mkdir, rename, delete, upload, download,
// with a progress bar and cancel per transfer.
import { invoke, listen } from "../lib/api";
import { choiceDialog, confirmDialog, promptDialog } from "../lib/dialog";
import { h } from "../lib/dom";
import { connectionLost, lossReason } from "../lib/errors";
import { errorText, formatBytes, plainText, sshFailureText } from "../lib/format";
import {
  baseName,
  byFolderThenName,
  joinPath,
  notEditable,
  parentPath,
  planClipboardUploads,
  keepBothName,
  stemEnd,
  transferFraction,
  transferRate,
  validName,
  type ClipboardUploadable,
  type TransferState,
} from "../lib/paths";
import { status } from "../lib/status";
import { watchSession } from "../terminal/stream";
import { CUT_AT_SESSION_END, cutAtSessionEnd } from "../lib/session-end";
import type { SshTarget } from "../terminal/view";

interface Entry {
  name: string;
  isDirectory: boolean;
  size: number;
  isLink?: boolean;
}

interface PaneOps {
  title: string;
  home(): Promise<string>;
  list(path: string, showHidden: boolean): Promise<Entry[]>;
  /** The pane offers a "hidden files" switch (the remote one always lists them). */
  hiddenSwitch?: boolean;
  mkdir?(path: string): Promise<void>;
  rename(from: string, to: string): Promise<void>;
  remove(path: string): Promise<void>;
}

class Pane {
  readonly el: HTMLElement;
  cwd = "";
  selected: Entry | null = null;
  /** Every selected entry (Ctrl+click adds, Shift+click extends); `selected` is the last one. */
  picked: Entry[] = [];
  private showHidden = false;
  /** Files dropped here: local paths from the desktop, or entries dragged from the other pane. */
  onDrop?: (drop: { paths: string[]; from: "local" | "remote" | "desktop" }) => void;
  private pathInput: HTMLInputElement;
  private body: HTMLElement;
  private tools: HTMLElement;
  private entries: Entry[] = [];
  /** Extra keys of this pane (F4, Ctrl+V...): true when handled. */
  onExtraKey?: (ev: KeyboardEvent) => boolean;
  /** The connection behind the pane is gone (the remote pane): the list is kept, marked stale. */
  onLost?: (raw: string) => void;
  /** Names in this folder that a stopped transfer left short. */
  isPartial?: (path: string) => boolean;

  /** Takes over Reload (true when it did): the view reconnects a pane without a connection. */
  onReload: (() => boolean) | null = null;

  private reload(): Promise<void> | void {
    if (this.onReload?.()) return;
    return this.go(this.cwd);
  }

  constructor(
    private readonly side: "local" | "remote",
    private readonly ops: PaneOps,
    private readonly onOpenFile?: (e: Entry) => void,
  ) {
    this.pathInput = h("input", { class: "kt-path kt-mono", "aria-label": `${ops.title} path` });
    this.pathInput.addEventListener("keydown", (e) => {
      if (e.key === "Enter") void this.go(this.pathInput.value.trim() || "/");
    });
    this.body = h("div", { class: "kt-files-list", tabIndex: 0 });
    this.body.addEventListener("keydown", (e) => this.onKey(e));
    const tools = (this.tools = h(
      "div",
      { class: "kt-toolbar" },
      h("strong", {}, ops.title),
      h("button", { title: "Up (Backspace)", onclick: () => void this.go(parentPath(this.cwd)) }, "Up"),
      h("button", { title: "Reload (F5)", onclick: () => void this.reload() }, "Reload"),
      ops.mkdir ? h("button", { onclick: () => void this.mkdir() }, "New folder") : null,
      h("button", { title: "Rename (F2)", onclick: () => void this.rename() }, "Rename"),
      h("button", { title: "Delete (Delete)", onclick: () => void this.remove() }, "Delete"),
    ));
    if (ops.hiddenSwitch) {
      const box = h("input", { type: "checkbox" });
      box.addEventListener("change", () => {
        this.showHidden = box.checked;
        void this.go(this.cwd);
      });
      tools.append(h("label", { class: "kt-check", title: "Show files whose names start with a dot" }, box, "Hidden files"));
    }
    this.el = h("section", { class: "kt-pane" }, tools, this.pathInput, this.body);
    this.el.addEventListener("dragover", (e) => {
      if (!this.onDrop) return;
      e.preventDefault();
      this.el.classList.add("kt-drop");
    });
    this.el.addEventListener("dragleave", () => this.el.classList.remove("kt-drop"));
    this.el.addEventListener("drop", (e) => {
      this.el.classList.remove("kt-drop");
      if (!this.onDrop || !e.dataTransfer) return;
      e.preventDefault();
      for (const from of ["local", "remote"] as const) {
        const inner = e.dataTransfer.getData(`application/x-kt-${from}`);
        if (inner) return this.onDrop({ paths: JSON.parse(inner) as string[], from });
      }
      const paths = e.dataTransfer
        .getData("text/uri-list")
        .split(/\r?\n/)
        .filter((l) => l.startsWith("file://"))
        .map((l) => decodeURIComponent(new URL(l).pathname));
      if (paths.length) this.onDrop({ paths, from: "desktop" });
      else status.error("Only files can be dropped here");
    });
  }

  has(name: string): boolean {
    return this.entries.some((e) => e.name === name);
  }
  names(): string[] {
    return this.entries.map((e) => e.name);
  }

  addTool(label: string, title: string, onClick: () => void): void {
    this.tools.append(h("button", { title, onclick: onClick }, label));
  }

  async start(): Promise<void> {
    try {
      await this.go(await this.ops.home());
    } catch (e) {
      this.fail(e, "Opening the home folder");
    }
  }

  private fail(e: unknown, doing: string): void {
    const raw = errorText(e);
    if (this.onLost && connectionLost(raw)) return this.onLost(raw);
    const words = plainText(raw);
    status.explain(`${this.ops.title}: ${doing}: ${words}`, raw);
  }

  /** Marks the list as no longer what the folder holds (or as current again). */
  setStale(stale: boolean): void {
    this.body.classList.toggle("kt-stale", stale);
    this.body.setAttribute("aria-disabled", String(stale));
  }

  async go(path: string): Promise<void> {
    try {
      const list = await this.ops.list(path, this.showHidden);
      this.setStale(false);
      this.cwd = path;
      this.entries = list;
      this.selected = null;
      this.picked = [];
      this.pathInput.value = path;
      this.render();
    } catch (e) {
      // The box names the folder the list shows; the one that failed is named in the error.
      this.pathInput.value = this.cwd;
      this.fail(e, `Listing ${path}`);
    }
  }

  private render(): void {
    this.body.replaceChildren(
      ...this.entries.map((e) => {
        const row = h(
          "div",
          { class: "kt-file-row", "data-name": e.name },
          h("span", { class: "kt-file-name" }, `${e.isDirectory ? "▸ " : e.isLink ? "↪ " : ""}${e.name}`),
          !e.isDirectory && this.isPartial?.(joinPath(this.cwd, e.name))
            ? h("span", { class: "kt-badge kt-partial", title: "A transfer was stopped before the end: this file is incomplete" }, "partial")
            : null,
          h("span", { class: "kt-file-size" }, e.isDirectory ? "" : formatBytes(e.size)),
        );
        row.addEventListener("click", (ev) => this.select(e, ev.ctrlKey ? "toggle" : ev.shiftKey ? "range" : "one"));
        row.addEventListener("dblclick", () => this.open(e));
        row.draggable = true;
        row.addEventListener("dragstart", (ev) => {
          if (!this.picked.includes(e)) this.select(e);
          ev.dataTransfer?.setData(`application/x-kt-${this.side}`, JSON.stringify(this.picked.map((p) => joinPath(this.cwd, p.name))));
        });
        return row;
      }),
    );
    if (!this.entries.length) this.body.append(h("p", { class: "kt-empty" }, "Empty folder"));
  }

  select(e: Entry | null, how: "one" | "toggle" | "range" = "one"): void {
    if (!e) this.picked = [];
    else if (how === "toggle") this.picked = this.picked.includes(e) ? this.picked.filter((x) => x !== e) : [...this.picked, e];
    else if (how === "range" && this.selected) {
      const [a, b] = [this.entries.indexOf(this.selected), this.entries.indexOf(e)].sort((x, y) => x - y);
      this.picked = this.entries.slice(a, b + 1);
    } else this.picked = [e];
    this.selected = e && this.picked.includes(e) ? e : this.picked[this.picked.length - 1] ?? null;
    const names = new Set(this.picked.map((x) => x.name));
    for (const r of this.body.querySelectorAll<HTMLElement>(".kt-file-row"))
      r.classList.toggle("active", names.has(r.dataset.name ?? ""));
    this.body.querySelector(".kt-file-row.active")?.scrollIntoView({ block: "nearest" });
  }

  private open(e: Entry): void {
    if (e.isDirectory) void this.go(joinPath(this.cwd, e.name));
    else this.onOpenFile?.(e);
  }

  private onKey(ev: KeyboardEvent): void {
    const i = this.selected ? this.entries.indexOf(this.selected) : -1;
    if (ev.key === "ArrowDown") this.select(this.entries[Math.min(this.entries.length - 1, i + 1)] ?? null);
    else if (ev.key === "ArrowUp") this.select(this.entries[Math.max(0, i - 1)] ?? null);
    else if (ev.key === "Enter" && this.selected) this.open(this.selected);
    else if (ev.key === "Backspace") void this.go(parentPath(this.cwd));
    else if (ev.key === "F2") void this.rename();
    else if (ev.key === "Delete") void this.remove();
    else if (ev.key === "F5") void this.reload();
    else if (!this.onExtraKey?.(ev)) return;
    ev.preventDefault();
  }

  private ask(title: string, value = "", selectEnd?: number): Promise<string | null> {
    return promptDialog(title, "Name", value, (v) =>
      !v ? "Enter a name." : !validName(v) ? `"${v}" is not a valid file name.` : "",
    selectEnd);
  }

  private async mkdir(): Promise<void> {
    const name = await this.ask("New folder");
    if (!name || !this.ops.mkdir) return;
    try {
      await this.ops.mkdir(joinPath(this.cwd, name));
      await this.go(this.cwd);
    } catch (e) {
      this.fail(e, `Creating ${name}`);
    }
  }

  private async rename(): Promise<void> {
    const s = this.selected;
    if (!s) return;
    const name = await this.ask(`Rename ${s.name}`, s.name, stemEnd(s.name, s.isDirectory));
    if (!name || name === s.name) return;
    try {
      await this.ops.rename(joinPath(this.cwd, s.name), joinPath(this.cwd, name));
      await this.go(this.cwd);
    } catch (e) {
      this.fail(e, `Renaming ${s.name}`);
    }
  }

  private async remove(): Promise<void> {
    const all = this.picked.length ? this.picked : this.selected ? [this.selected] : [];
    if (!all.length) return;
    const what = all.length === 1 ? all[0].name : `${all.length} items`;
    if (!(await confirmDialog(`Delete ${what}?`, "This cannot be undone.", "Delete", true))) return;
    for (const s of all) {
      try {
        await this.ops.remove(joinPath(this.cwd, s.name));
      } catch (e) {
        this.fail(e, `Deleting ${s.name}`);
      }
    }
    await this.go(this.cwd);
  }
}

interface SftpFileEntry {
  filename: string;
  attrs: { size: number };
  isDirectory: boolean;
  isSymlink: boolean;
}
interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  size: number;
}

export type SftpConnect = () => Promise<string>;

/** How many Files tabs use each SFTP connection: the tabs of one terminal share its id, and
 * the connection closes with the last of them. */
const connectionUsers = new Map<string, number>();

function useConnection(id: string): void {
  connectionUsers.set(id, (connectionUsers.get(id) ?? 0) + 1);
}

function leaveConnection(id: string): void {
  const left = (connectionUsers.get(id) ?? 1) - 1;
  if (left > 0) return void connectionUsers.set(id, left);
  connectionUsers.delete(id);
  void invoke("sftp_disconnect", { sftpId: id }).catch(() => {});
}

/**
 * How a terminal's Files tab connects: over the terminal's own connection when it has one, else a
 * connection of the tab's own with the terminal's login, kept under the terminal's id. After a
 * server restart the terminal has no session until it has dialled again (or it was closed), and
 * the tab must not wait for it.
 */
export function terminalFilesConnect(sessionId: string, target: () => SshTarget | null): SftpConnect {
  return async () => {
    try {
      return await invoke<string>("sftp_connect_if_needed", { sshSessionId: sessionId });
    } catch (e) {
      const t = target();
      if (!t || errorText(e) !== "SSH session not found") throw e;
      return invoke<string>("sftp_connect_with_host", {
        sftpId: sessionId,
        host: t.host,
        port: t.port,
        username: t.username,
        password: t.password,
        privateKeyPem: t.privateKey,
        passphrase: t.passphrase,
        socks5Proxy: t.socks5Proxy ?? null,
        hostKeyIdentity: t.hostKeyIdentity ?? null,
      });
    }
  };
}

export class FilesView {
  readonly el: HTMLElement;
  private sftpId = "";
  private local: Pane;
  private remote: Pane;
  private transfers = new Map<string, TransferState & { startedAt: number; partial?: boolean }>();
  private transferItems = h("div", { class: "kt-transfer-items" });
  private transferList = h(
    "div",
    { class: "kt-transfers", hidden: true },
    h("div", { class: "kt-toolbar" }, h("strong", {}, "Transfers"),
      h("button", { title: "Remove finished transfers from the list", onclick: () => this.clearTransfers() }, "Clear finished")),
    this.transferItems,
  );
  private editor = h("section", { class: "kt-text-editor", hidden: true });
  private off: () => void;
  /** Remote and local paths that a cancelled or failed transfer left incomplete. */
  private partials = new Set<string>();
  private lostBar = h("div", { class: "kt-files-lost", role: "alert", hidden: true });

  private offSession: () => void = () => {};

  /** `sessionId`: the terminal whose connection this tab follows; when it is cut, the list is
   * checked at once rather than at the person's next step. */
  constructor(private readonly label: string, private readonly connect: SftpConnect, sessionId?: string) {
    if (sessionId)
      this.offSession = watchSession(sessionId, (m) => {
        if (m.event !== "ssh_disconnected") return;
        this.cutFor = m.reason;
        if (this.sftpId && this.lostBar.hidden) void this.remote.go(this.remote.cwd);
      });
    this.local = new Pane("local", {
      title: "This computer",
      home: () => invoke<string>("fs_home"),
      hiddenSwitch: true,
      list: async (path, showHidden) =>
        (await invoke<DirEntry[]>("fs_read_dir", { path, showHidden }))
          .map((e) => ({ name: e.name, isDirectory: e.isDirectory, size: e.size, isLink: !e.isDirectory && !e.isFile }))
          .sort(byFolderThenName),
      rename: (oldPath, newPath) => invoke("fs_rename", { oldPath, newPath }),
      remove: (path) => invoke("fs_delete", { path }),
    }, () => void this.upload());
    this.remote = new Pane("remote", {
      title: label,
      home: () => invoke<string>("sftp_home", { sftpId: this.sftpId }),
      list: async (path) =>
        (await invoke<SftpFileEntry[]>("sftp_list", { sftpId: this.sftpId, path })).map((e) => ({
          name: e.filename,
          isDirectory: e.isDirectory,
          size: e.attrs?.size ?? 0,
          isLink: e.isSymlink,
        })).sort(byFolderThenName),
      mkdir: (path) => invoke("sftp_mkdir", { sftpId: this.sftpId, path }),
      rename: (oldPath, newPath) => invoke("sftp_rename", { sftpId: this.sftpId, oldPath, newPath }),
      remove: (path) => invoke("sftp_delete", { sftpId: this.sftpId, path }),
    }, () => void this.download());
    this.remote.onLost = (raw) => this.lost(raw);
    // Reload on a list without a connection makes one first.
    this.remote.onReload = () => (this.lostBar.hidden ? false : (void this.reconnect(null), true));
    this.remote.isPartial = (path) => this.partials.has(`remote:${path}`);
    this.local.isPartial = (path) => this.partials.has(`local:${path}`);
    this.remote.el.insertBefore(this.lostBar, this.remote.el.children[2] ?? null);
    this.remote.onDrop = (d) => d.from !== "remote" && void this.uploadPaths(d.paths);
    this.local.onDrop = (d) => d.from === "remote" && void this.downloadPaths(d.paths);
    this.local.addTool("Edit", "Edit the selected text file (F4)", () => void this.editLocal());
    this.local.addTool("Show in folder", "Show the selected item in the file manager", () => void this.reveal());
    this.remote.addTool("Paste", "Upload the files or image on the clipboard here (Ctrl+V)", () => void this.pasteUpload());
    this.local.onExtraKey = (ev) => ev.key === "F4" && (void this.editLocal(), true);
    this.remote.onExtraKey = (ev) =>
      ev.ctrlKey && !ev.shiftKey && ev.key.toLowerCase() === "v" && (void this.pasteUpload(), true);
    const middle = h(
      "div",
      { class: "kt-files-mid" },
      h("button", { title: "Upload the selected local file", onclick: () => void this.upload() }, "Upload →"),
      h("button", { title: "Download the selected remote file", onclick: () => void this.download() }, "← Download"),
    );
    this.el = h(
      "section",
      { class: "kt-files" },
      h("div", { class: "kt-files-panes" }, this.local.el, middle, this.remote.el),
      this.editor,
      this.transferList,
    );
    this.off = listen<{ taskId: string; transferred: number; total: number }>("sftp:transferProgress", (p) => {
      const t = this.transfers.get(p.taskId);
      if (!t || t.state !== "running") return;
      t.transferred = p.transferred;
      t.total = p.total;
      this.renderTransfers();
    });
  }

  /** Why the terminal's connection, which this tab shares, was last closed. */
  private cutFor = "";

  /** The service ended the session: a list the app cut for it says so. */
  accountExpired(): void {
    if (!this.lostBar.hidden && cutAtSessionEnd(this.cutFor)) this.offerReconnect(this.lostWords(""));
  }

  private lostWords(raw: string): string {
    if (cutAtSessionEnd(this.cutFor)) return `${CUT_AT_SESSION_END} The list below may be out of date.`;
    const why = lossReason(raw);
    return `The connection to the server was lost${why ? `: ${why}` : ""}. The list below may be out of date.`;
  }

  /** The connection died: the list stays as it was, marked stale, with a way back. */
  private lost(raw: string): void {
    const words = this.lostWords(raw);
    if (this.lostBar.hidden) status.explain(`Files of ${this.label}: ${words}`, raw);
    this.remote.setStale(true);
    this.offerReconnect(words);
  }

  /** The bar above the remote list that says why it has no connection, with Reconnect. */
  private offerReconnect(words: string): void {
    const again = h("button", { class: "kt-primary" }, "Reconnect");
    again.addEventListener("click", () => void this.reconnect(again));
    this.lostBar.replaceChildren(h("span", {}, words), again);
    this.lostBar.hidden = false;
  }

  /** A failed connect in words, as the terminal says it ("for @host" without a user). */
  private connectFailure(raw: string): string {
    return sshFailureText(raw, "", this.label)?.text.replace(" for @", " for ") ?? plainText(raw);
  }

  private async reconnect(btn: HTMLButtonElement | null): Promise<void> {
    if (btn) btn.disabled = true;
    const old = this.sftpId;
    try {
      const id = await this.connect();
      if (id !== old) {
        useConnection(id);
        if (old) leaveConnection(old);
      }
      this.sftpId = id;
    } catch (e) {
      if (btn) btn.disabled = false;
      const raw = errorText(e);
      const words = this.connectFailure(raw);
      this.offerReconnect(`Could not reconnect: ${words}`);
      status.explain(`Files of ${this.label}: ${words}`, raw);
      return;
    }
    this.lostBar.hidden = true;
    this.cutFor = "";
    this.remote.setStale(false);
    status.info(`Files of ${this.label}: reconnected`);
    if (this.remote.cwd) await this.remote.go(this.remote.cwd);
    else await this.remote.start();
  }

  async start(): Promise<void> {
    void this.local.start();
    try {
      const id = await this.connect();
      useConnection(id);
      this.sftpId = id;
      await this.remote.start();
    } catch (e) {
      // Never connected: the same bar as a connection that died, saying why, with Reconnect.
      const raw = errorText(e);
      const words = this.connectFailure(raw);
      status.explain(`Files of ${this.label}: ${words}`, raw);
      this.offerReconnect(words);
    }
  }

  private async transfer(op: "upload" | "download", name: string, dest: string, run: (taskId: string) => Promise<unknown>, after: () => Promise<void>) {
    const mark = `${op === "upload" ? "remote" : "local"}:${dest}`;
    const taskId = `xfer-${crypto.randomUUID()}`;
    const t = { taskId, operation: op, name, transferred: 0, total: 0, state: "running" as TransferState["state"], startedAt: performance.now() } as TransferState & { startedAt: number; partial?: boolean };
    this.transfers.set(taskId, t);
    this.renderTransfers();
    try {
      await run(taskId);
      t.state = "done";
      this.partials.delete(mark);
      status.info(`${op === "upload" ? "Uploaded" : "Downloaded"} ${name}`);
      await after();
    } catch (e) {
      const text = errorText(e);
      t.state = text === "cancelled" ? "cancelled" : "failed";
      t.error = plainText(text);
      // What was written so far stays under the name: the list shows it, marked as partial, with
      // its real size (writes in flight land after the last progress count, so no count is said).
      if (t.transferred > 0 || t.state === "cancelled") {
        this.partials.add(mark);
        t.partial = true;
      }
      if (t.state === "failed") {
        if (op === "upload" && connectionLost(text)) this.lost(text);
        else status.explain(`${op === "upload" ? "Uploading" : "Downloading"} ${name} failed: ${plainText(text)}`, text);
      }
      await after().catch(() => {});
    }
    this.renderTransfers();
  }

  /** The name to write to in `into`, after asking when it is taken; null when the user keeps the old file. */
  private async target(name: string, into: Pane, where: string): Promise<string | null> {
    if (!into.has(name)) return name;
    const c = await choiceDialog(`${name} already exists`, `${where} already holds a file named ${name}.`, [
      { value: "replace", label: "Replace", kind: "danger" },
      { value: "both", label: "Keep both" },
    ]);
    if (c === "replace") return name;
    if (c === "both") return keepBothName(name, into.names());
    return null;
  }

  private async upload(): Promise<void> {
    const files = this.local.picked.filter((e) => !e.isDirectory);
    if (!files.length) return void status.error("Select a local file to upload");
    await this.uploadPaths(files.map((f) => joinPath(this.local.cwd, f.name)));
  }

  private async uploadPaths(paths: string[]): Promise<void> {
    if (!this.sftpId) return void status.error("The remote side is not connected");
    for (const localPath of paths) {
      const name = baseName(localPath);
      const to = await this.target(name, this.remote, `The remote folder ${this.remote.cwd}`);
      if (!to) continue;
      const remotePath = joinPath(this.remote.cwd, to);
      await this.transfer("upload", to, remotePath, (taskId) => invoke("sftp_upload", { taskId, sftpId: this.sftpId, localPath, remotePath }),
        () => this.remote.go(this.remote.cwd));
    }
  }

  private async download(): Promise<void> {
    const files = this.remote.picked.filter((e) => !e.isDirectory);
    if (!files.length) return void status.error("Select a remote file to download");
    await this.downloadPaths(files.map((f) => joinPath(this.remote.cwd, f.name)));
  }

  private async downloadPaths(paths: string[]): Promise<void> {
    for (const remotePath of paths) {
      const name = baseName(remotePath);
      const to = await this.target(name, this.local, `The local folder ${this.local.cwd}`);
      if (!to) continue;
      const localPath = joinPath(this.local.cwd, to);
      await this.transfer("download", to, localPath, (taskId) => invoke("sftp_download", { taskId, sftpId: this.sftpId, remotePath, localPath }),
        () => this.local.go(this.local.cwd));
    }
  }

  private clearTransfers(): void {
    for (const [id, t] of this.transfers) if (t.state !== "running") this.transfers.delete(id);
    this.renderTransfers();
  }

  /** Uploads what the clipboard holds (copied files, or an image) into the remote folder. */
  private async pasteUpload(): Promise<void> {
    if (!this.sftpId) return void status.error("The remote side is not connected");
    let clip: ClipboardUploadable;
    try {
      clip = await invoke<ClipboardUploadable>("clipboard_read_uploadable");
    } catch (e) {
      return void status.error(e, "Reading the clipboard");
    }
    const { uploads, skipped, discard } = planClipboardUploads(clip, this.remote.cwd);
    for (const path of discard) void invoke("fs_delete", { path }).catch(() => {});
    if (skipped.length) status.error(`Not uploaded (invalid or repeated names): ${skipped.join(", ")}`);
    if (!uploads.length && !skipped.length) return void status.error("The clipboard holds no files or image to upload");
    for (const u of uploads) {
      let localPath = u.entry.path;
      let cleanup: string | null = u.entry.isTemp ? u.entry.path : null;
      if (u.stage) {
        try {
          localPath = (await invoke<{ stagedPath: string }>("fs_stage_to_tmp", { srcPath: u.entry.path })).stagedPath;
          cleanup = parentPath(localPath);
        } catch (e) {
          status.error(e, `Preparing ${u.entry.name}`);
          continue;
        }
      }
      try {
        await this.transfer(
          "upload",
          u.entry.name,
          u.remotePath,
          (taskId) => invoke("sftp_upload", { taskId, sftpId: this.sftpId, localPath, remotePath: u.remotePath }),
          () => this.remote.go(this.remote.cwd),
        );
      } finally {
        // The temporary copy goes whatever became of the upload.
        if (cleanup) await invoke("fs_delete", { path: cleanup }).catch(() => {});
      }
    }
  }

  /** Opens the selected local file in the text editor below the panes. */
  private async editLocal(): Promise<void> {
    const s = this.local.selected;
    if (!s) return void status.error("Select a local file to edit");
    const why = notEditable(s);
    if (why) return void status.error(why);
    const path = joinPath(this.local.cwd, s.name);
    let text: string;
    try {
      text = await invoke<string>("read_text_file", { path });
    } catch (e) {
      return void status.error(e, `Opening ${s.name}`);
    }
    const area = h("textarea", { class: "kt-mono", rows: 16, spellcheck: false, "aria-label": `Contents of ${s.name}` });
    area.value = text;
    const err = h("p", { class: "kt-error", role: "alert" });
    const save = h("button", { class: "kt-primary" }, "Save");
    const close = async () => {
      if (area.value !== text && !(await confirmDialog(`Discard the changes to ${s.name}?`, "What you typed since the last save is lost.", "Discard", true)))
        return;
      this.editor.hidden = true;
      this.editor.replaceChildren();
    };
    save.addEventListener("click", async () => {
      err.textContent = "";
      save.disabled = true;
      try {
        await invoke("fs_write_text_file", { path, content: area.value });
        text = area.value;
        status.info(`Saved ${s.name}`);
        await this.local.go(this.local.cwd);
      } catch (e) {
        err.textContent = status.error(e, `Saving ${s.name}`);
      } finally {
        save.disabled = false;
      }
    });
    area.addEventListener("keydown", (e) => {
      if (e.ctrlKey && e.key.toLowerCase() === "s") {
        e.preventDefault();
        save.click();
      } else if (e.key === "Escape") void close();
    });
    this.editor.replaceChildren(
      h("div", { class: "kt-toolbar" }, h("strong", { class: "kt-mono" }, path), save,
        h("button", { title: "Close (Esc)", onclick: () => void close() }, "Close")),
      area,
      err,
    );
    this.editor.hidden = false;
    area.focus();
  }

  private async reveal(): Promise<void> {
    const s = this.local.selected;
    const path = s ? joinPath(this.local.cwd, s.name) : this.local.cwd;
    try {
      await invoke("fs_open_in_file_manager", { path, reveal: !!s });
    } catch (e) {
      status.error(e, `Showing ${s?.name ?? path}`);
    }
  }

  private renderTransfers(): void {
    this.transferList.hidden = this.transfers.size === 0;
    const now = performance.now();
    this.transferItems.replaceChildren(
      ...[...this.transfers.values()].reverse().map((t) => {
        const frac = transferFraction(t);
        const bar = h("progress", { max: 1 });
        if (frac !== null) bar.value = frac;
        const rate = transferRate(t.transferred, t.total, now - t.startedAt);
        const label = `${t.operation === "upload" ? "↑" : "↓"} ${t.name} — ${
          t.state === "running"
            ? `${formatBytes(t.transferred)}${t.total ? ` of ${formatBytes(t.total)}` : ""}${rate}`
            : t.state === "failed"
              ? `failed: ${t.error}${t.partial ? " A partial file is left under this name." : ""}`
              : t.state === "cancelled"
                ? `cancelled${t.partial ? " — a partial file is left under this name" : ""}`
                : t.state
        }`;
        return h(
          "div",
          { class: `kt-transfer ${t.state}`, "data-task-id": t.taskId },
          h("span", {}, label),
          bar,
          t.state === "running"
            ? h("button", { onclick: () => void invoke("sftp_cancel_transfer", { taskId: t.taskId }).catch((e) => status.error(e, "Cancelling")) }, "Cancel")
            : null,
        );
      }),
    );
  }

  shown(): void {}

  dispose(): void {
    this.off();
    for (const t of this.transfers.values())
      if (t.state === "running") void invoke("sftp_cancel_transfer", { taskId: t.taskId }).catch(() => {});
    this.offSession();
    if (this.sftpId) leaveConnection(this.sftpId);
    this.sftpId = "";
  }
}

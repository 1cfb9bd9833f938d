// Coding agent screen: the workspace picker (create, rename, forget, back up to and restore from
// zip files) and the button that opens an agent tab in the chosen workspace.
import { invoke } from "../lib/api";
import { busy, field, h } from "../lib/dom";
import { preselect, type AgentWorkspace } from "../lib/agent";
import { status } from "../lib/status";

export interface AgentScreenHooks {
  open: (ws: AgentWorkspace, resume: boolean) => void;
}

export class AgentScreen {
  readonly el = h("div", { class: "kt-panel kt-agent" });
  private list: AgentWorkspace[] = [];
  private defaultPath = "";
  private picker = h("select", { "aria-label": "Workspace" });
  private resume = h("input", { type: "checkbox", "aria-label": "Continue the last session" });
  private openBtn = h("button", { class: "kt-primary kt-agent-open", type: "button" }, "Open agent tab");
  private err = h("p", { class: "kt-error kt-agent-error", role: "alert" });
  private newLabel = h("input", { "aria-label": "New workspace name", placeholder: "Name" });
  private newPath = h("input", { "aria-label": "New workspace folder", placeholder: "Folder" });
  private rename = h("input", { "aria-label": "Rename to" });
  private zipPath = h("input", { "aria-label": "Zip file" });
  private deleteFiles = h("input", { type: "checkbox", "aria-label": "Also delete the folder" });

  /** Says on this screen why the agent tab could not open. */
  showError(text: string): void {
    this.err.textContent = text;
  }

  constructor(private readonly hooks: AgentScreenHooks) {
    const fail = (doing: string) => (e: unknown) => (this.err.textContent = status.error(e, doing));
    const btn = (label: string, cls: string, doing: string, fn: () => Promise<void>) => {
      const b = h("button", { type: "button", class: cls }, label);
      b.addEventListener("click", () => {
        this.err.textContent = "";
        void busy(b, fn, fail(doing));
      });
      return b;
    };
    this.openBtn.addEventListener("click", () => {
      const ws = this.selected();
      if (!ws) {
        this.err.textContent = "Choose a workspace first";
        return;
      }
      this.hooks.open(ws, this.resume.checked);
    });
    this.el.append(
      h("h2", {}, "Coding agent"),
      h("div", { class: "kt-form" },
        field("Workspace", this.picker, "The folder the agent works in"),
        h("label", { class: "kt-check" }, this.resume, " Continue the last session of this workspace"),
        h("div", { class: "kt-actions" }, this.openBtn),
      ),
      this.err,
      h("h3", {}, "New workspace"),
      h("div", { class: "kt-form" },
        field("Name", this.newLabel),
        field("Folder", this.newPath, "Created when it does not exist"),
        h("div", { class: "kt-actions" },
          btn("Create", "kt-agent-create", "Creating the workspace", async () => {
            if (!this.newPath.value.trim()) {
              this.err.textContent = "Enter the folder the agent should work in.";
              this.newPath.focus();
              return;
            }
            const ws = await invoke<AgentWorkspace>("opencode_workspace_create", {
              label: this.newLabel.value,
              path: this.newPath.value,
            });
            status.info(`Workspace ${ws.label} created`);
            await this.load(ws.id);
          }),
        ),
      ),
      h("h3", {}, "Selected workspace"),
      h("div", { class: "kt-form" },
        field("Rename to", this.rename),
        h("div", { class: "kt-actions" },
          btn("Rename", "kt-agent-rename", "Renaming the workspace", async () => {
            const ws = this.need();
            await invoke("opencode_workspace_rename", { id: ws.id, label: this.rename.value });
            await this.load(ws.id);
          }),
        ),
        field("Zip file", this.zipPath, "Back up the folder into it, or restore it into the folder"),
        h("div", { class: "kt-actions" },
          btn("Back up", "kt-agent-backup", "Backing up the workspace", async () => {
            const ws = this.need();
            await invoke("opencode_workspace_backup", { id: ws.id, destPath: this.zipPath.value });
            status.info(`Workspace ${ws.label} backed up to ${this.zipPath.value}`);
          }),
          btn("Restore", "kt-agent-restore", "Restoring the workspace", async () => {
            const ws = this.need();
            await invoke("opencode_workspace_restore", { targetPath: ws.path, zipPath: this.zipPath.value });
            status.info(`Restored ${this.zipPath.value} into ${ws.label}`);
          }),
        ),
        h("label", { class: "kt-check" }, this.deleteFiles, " Also delete the folder and everything in it"),
        h("div", { class: "kt-actions" },
          btn("Forget workspace", "kt-agent-delete", "Removing the workspace", async () => {
            const ws = this.need();
            await invoke("opencode_workspace_delete", { id: ws.id, deleteFiles: this.deleteFiles.checked });
            status.info(`Workspace ${ws.label} removed`);
            await this.load();
          }),
        ),
      ),
    );
  }

  private selected(): AgentWorkspace | undefined {
    return this.list.find((w) => w.id === this.picker.value);
  }
  private need(): AgentWorkspace {
    const ws = this.selected();
    if (!ws) throw new Error("Choose a workspace first");
    return ws;
  }

  /** Reads the list (creating the default workspace when there is none) and fills the picker. */
  async load(select?: string): Promise<void> {
    this.err.textContent = "";
    try {
      const [list, def] = await Promise.all([
        invoke<AgentWorkspace[]>("opencode_workspaces_list"),
        invoke<string>("opencode_workspace_default_path"),
      ]);
      this.list = Array.isArray(list) ? list : [];
      this.defaultPath = def;
      if (!this.list.length) this.list = [await invoke<AgentWorkspace>("opencode_workspace_ensure_default")];
    } catch (e) {
      this.err.textContent = status.error(e, "Loading the workspaces");
      return;
    }
    const chosen = select ?? preselect(this.list)?.id ?? "";
    this.picker.replaceChildren(
      ...this.list.map((w) => h("option", { value: w.id }, `${w.label} — ${w.path}`)),
    );
    this.picker.value = chosen;
    if (!this.newPath.value && this.defaultPath) this.newPath.placeholder = this.defaultPath.replace(/default$/, "my-project");
  }

  workspaces(): readonly AgentWorkspace[] {
    return this.list;
  }
}

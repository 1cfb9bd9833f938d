// The application frame: tab strip, home (hosts, vault, account, settings), terminal tabs,
// keyboard shortcuts and the status bar.
import iconUrl from "./assets/app-icon.png";
import { invoke, listen } from "./lib/api";
import { Lazy } from "./lib/lazy";
import { h } from "./lib/dom";
import { confirmDialog } from "./lib/dialog";
import {
  effectiveLogin,
  isMeshRow,
  snippetPreview,
  uniqueTitle,
  type Host,
  type Identity,
  type Snippet,
} from "./lib/hosts";
import { closedTabFor, RecentsStore, type ClosedTab } from "./lib/recents";
import { status, statusBar } from "./lib/status";
import { counted, errorText, loggedOutText, plainText, SESSION_ENDED, utf8Bytes } from "./lib/format";
import { shortcutAction } from "./lib/keys";
import { TabStore } from "./lib/tabs";
import { openInVscode, stopVscodeServer } from "./lib/vscode";
import { AccountScreen } from "./screens/account";
import { CloudVmScreen, fetchAccess, type CloudVmAccess } from "./screens/cloud-vms";
import { FilesView, terminalFilesConnect } from "./screens/files";
import { ForwardsPanel } from "./screens/forwards";
import { HostsScreen } from "./screens/hosts";
import { PairingNotice } from "./screens/pairing-notice";
import { Palette, type PaletteItem } from "./screens/palette";
import { SettingsScreen, type TerminalSettings } from "./screens/settings";
import { ShareManager, type ShareablePane } from "./screens/share";
import { SyncScreen } from "./screens/sync";
import { VaultScreen } from "./screens/vault";
import { McpSettings } from "./screens/mcp-settings";
import { FeedbackForm, UpdatesPanel } from "./screens/updates";
import { Approvals } from "./mcp/approval";
import { McpBridgeClient } from "./mcp/bridge";
import { readMeshOverrides, writeMeshOverride } from "./mcp/mesh";
import { connectionLogin, MESH_USER } from "./lib/mesh-hosts";
import type { McpHostApi, McpTab } from "./mcp/tools";
import { fetchProblemText, PullScheduler } from "./lib/pulls";
import { noteSessionExpired } from "./lib/session-end";
import { startStream } from "./terminal/stream";
import { loadTerminalEngine, terminalEngineLoaded, TerminalView, type AgentSpawn } from "./terminal/view";
import { AGENT_MISSING, agentMissing, agentSessionId, type AgentWorkspace } from "./lib/agent";

type Section = "hosts" | "vault" | "rotation" | "account" | "sync" | "proxy" | "mesh" | "meshssh" | "cloud" | "agent" | "settings";

interface TabView {
  el: HTMLElement;
  shown(): void;
  dispose(): void;
}

/** This device's mesh private key ("" when it has none); asked for each connection, never kept. */
function meshPrivateKey(): Promise<string> {
  return invoke<string>("mesh_self_private_key");
}

/** A screen built the first time it is shown. */
interface Screen {
  el: HTMLElement;
  load(): Promise<void>;
}

/** A start-up step, or nothing after 8 s: one that does not answer in time finishes later. */
function bounded(p: Promise<void>): Promise<void> {
  return Promise.race([p.catch((e) => void status.error(e)), new Promise<void>((r) => setTimeout(r, 8000))]);
}

export class App {
  private tabs = new TabStore({ id: "home", title: "Hosts", kind: "home", closable: false });
  private views = new Map<string, TabView>();
  private strip = h("nav", { class: "kt-tabs", role: "tablist", "aria-label": "Tabs" });
  private content = h("main", { class: "kt-content" });
  private home: HTMLElement;
  private homeBody = h("div", { class: "kt-home-body" });
  private nav = h("nav", { class: "kt-nav", "aria-label": "Sections" });
  private hosts: HostsScreen;
  private vault: VaultScreen;
  private shown: Section | null = null;
  // Screens nobody sees at start: their code loads when they are first shown.
  private rotation = new Lazy(() =>
    import("./screens/rotation").then((m) => new m.RotationScreen(() => void this.reloadAccountData(true))),
  );
  private pulls = new PullScheduler({
    pull: () => invoke("sync_pull", { authToken: "" }),
    // What the automatic cycle does, now: what this device kept goes out, then the pull.
    sync: () => invoke("vault_coverage_flush"),
    ready: () => this.signedIn === true && this.vault?.state === "unlocked",
    // The list said its hosts were being fetched: it says what the pull brought, or why not,
    // and so does the Sync screen.
    done: () => void Promise.all([this.hosts.load(), this.sync.load()]),
  });
  private account: AccountScreen;
  private settings: SettingsScreen;
  private sync: SyncScreen;
  private proxy = new Lazy(() => import("./screens/proxy").then((m) => new m.ProxyScreen()));
  /** The last count of device removals waiting to reach the service, for the Mesh screen. */
  private meshQueued = 0;
  private mesh = new Lazy(() => import("./screens/mesh").then((m) => new m.MeshScreen(this.meshQueued)));
  private meshSsh = new Lazy(() => import("./screens/mesh-ssh").then((m) => new m.MeshSshScreen()));
  /** Shown over every screen while this device waits for approval in the browser. */
  private pairing = new PairingNotice();
  private cloud = new CloudVmScreen((a, label) => {
    if (!this.needsTerminalCode(() => this.openCloudVm(a, label))) this.openCloudVm(a, label);
  });
  private agent = new Lazy(() =>
    import("./screens/agent").then((m) => new m.AgentScreen({ open: (ws, resume) => void this.openAgent(ws, resume) })),
  );
  /** Agent tabs whose configuration directory the backend removes when they close. */
  private agentTabs = new Set<string>();
  /** The working directory each agent tab started in. */
  private agentCwd = new Map<string, string>();
  private termSettings: TerminalSettings = { fontFamily: "monospace", fontSize: 14 };
  private localCount = 0;
  /** What each terminal tab is, for the recently closed list. */
  private terminalTabs = new Map<string, { type: "ssh" | "local"; label: string; host?: Host; customLabel?: string; recordId?: string; cwd?: string }>();
  private mcpSettings = new McpSettings();
  private updates = new UpdatesPanel();
  private feedback = new FeedbackForm();
  private mcp: McpBridgeClient;
  private recents = new RecentsStore();
  private recentsError = "";
  private palette = new Palette();
  /** Called once the first screen is seen: the status log's list is drawn from then on. */
  private firstScreenShown: () => void = () => {};
  /** The Sync screen's read that the vault's last change began. */
  private syncRead: Promise<void> | null = null;
  /** The terminal stream's registration: terminals wait for it, the first screen does not. */
  private streamReady: Promise<void>;
  private streamDone = false;
  /** Known once the account screen has asked; null before. */
  private signedIn: boolean | null = null;
  /** The terminal that was last in front, for snippets inserted from the home tab. */
  private lastTerminal = "";
  private newTabBtn!: HTMLButtonElement;
  /** Tabs shared live; a change redraws the strip's marks. */
  private shares = new ShareManager(() => this.render());

  constructor(root: HTMLElement, version: string) {
    let lockedForm: HTMLElement | null = null;
    this.hosts = new HostsScreen({
      connect: (host, ids) => this.openSsh(host, ids),
      openFiles: (host, ids) => this.openFiles(host, ids),
      recents: {
        store: this.recents,
        openLocal: (t: ClosedTab) => this.openLocal(t.cwd ?? undefined),
        remove: (id) => {
          this.recents.remove(id);
          invoke("recents_remove", { id }).catch(() => {});
        },
        clear: () => {
          this.recents.clear();
          invoke("recents_clear").catch(() => {});
        },
        loadError: () => this.recentsError,
      },
      gate: () => this.hostsGate(),
      fetching: () => this.pulls.fetching,
      fetchProblem: () => (this.pulls.problem ? fetchProblemText(this.pulls.problem) : ""),
      // One form while the vault stays locked: the list reloads on events, and a new form would
      // drop what was typed and the answer of an unlock under way.
      lockedGate: () =>
        this.vault.state === "locked"
          ? (lockedForm ??= h("div", { class: "kt-gate", "data-gate": "locked" },
              this.vault.unlockForm("Unlock the vault to see your hosts", "Your hosts and their logins are kept encrypted in the vault.")))
          : null,
      insertSnippet: (sn, run) => this.insertSnippet(sn, run),
    });
    let vaultState = "";
    this.vault = new VaultScreen(
      (s) => {
        if (s !== vaultState) lockedForm = null;
        if (s === "unlocked" && s !== vaultState) this.pulls.request();
        // What the Sync screen said of a locked vault goes with the lock.
        if (s !== vaultState && this.sync) this.syncRead = this.sync.load();
        this.navBadge("vault", s === "unlocked" || s === "signed_out" ? "" : s.replace("_", " "));
        // Unlocking opens the credentials and may bring another database's lists.
        if (vaultState && s !== vaultState && s === "unlocked") void this.reloadAccountData();
        vaultState = s;
      },
      () => this.showSection("account"),
      () => this.signedIn === false,
      (type, id) => void this.editRecord(type, id),
    );
    this.account = new AccountScreen((s) => {
      this.navBadge("account", s ? "" : "signed out");
      const before = this.signedIn;
      this.signedIn = s;
      if (s !== before) this.pulls.account(s);
      this.newTabBtn.title = s ? "New local shell (Ctrl+Shift+T)" : "Sign in first to open a terminal";
      // Signing in or out switches the database under every list, and ends a pairing wait.
      if (before !== null && s !== before) {
        this.pairing.close();
        void this.reloadAccountData(true);
        // What the Sync screen said about the old session does not hold for the new one.
        void this.sync.load();
      }
    });
    this.settings = new SettingsScreen(
      (s) => this.applyTerminalSettings(s),
      h("div", {}, this.mcpSettings.el, this.updates.el, this.feedback.el),
    );
    listen("app:open-feedback", () => {
      this.showSection("settings");
      this.feedback.focus();
    });
    this.sync = new SyncScreen(
      (badge) => this.navBadge("sync", badge),
      () => this.signedIn,
      () => (this.vault.state ? this.vault.state === "unlocked" : null),
      (type, id) => void this.editRecord(type, id),
      () => this.pulls.problem,
    );
    const api: McpHostApi = {
      tabs: () => this.mcpTabs(),
      setCustomLabel: (id, label) => {
        const t = this.terminalTabs.get(id);
        if (!t) return;
        t.customLabel = label ?? undefined;
        this.tabs.rename(id, label ?? t.label);
      },
      openHost: (host, opts) => this.openHostForAgent(host, opts),
      focus: (id) => this.tabs.select(id),
      hostsChanged: () => void this.hosts.load(),
      cloudVms: () => this.cloud.vms,
      openCloudVm: async (vm, opts = {}) => {
        await this.terminalCode();
        const v = this.openCloudVm(await fetchAccess(vm), opts.title ?? (vm.display_name || vm.vm_name), opts.startupCommand);
        if (opts.recordId) {
          const t = this.terminalTabs.get(v.sessionId);
          if (t) t.recordId = opts.recordId;
        }
        return v.sessionId;
      },
      meshOverrides: () => readMeshOverrides(localStorage),
      setMeshOverride: (hostId, override) => writeMeshOverride(localStorage, hostId, override),
    };
    // The tools' code loads with the agent's first request, not with the first screen.
    const tools = new Lazy(() => import("./mcp/tools").then((m) => new m.McpTools(api, new Approvals())));
    this.mcp = new McpBridgeClient(async (req, at) => (await tools.get()).run(req, at));
    this.mcp.start();
    this.pulls.start();
    this.streamReady = bounded(startStream()).then(() => void (this.streamDone = true));
    for (const [id, label] of [
      ["hosts", "Hosts"],
      ["vault", "Vault"],
      ["rotation", "Vault password"],
      ["account", "Account"],
      ["sync", "Sync"],
      ["proxy", "VPN"],
      ["mesh", "Mesh"],
      ["meshssh", "Incoming SSH"],
      ["cloud", "Cloud VMs"],
      ["agent", "Agent"],
      ["settings", "Settings"],
    ] as [Section, string][])
      this.nav.append(
        h("button", { "data-section": id, onclick: () => this.showSection(id) }, label, h("span", { class: "kt-badge", hidden: true })),
      );
    this.home = h("div", { class: "kt-home" }, this.nav, this.homeBody);
    const icon = h("img", { class: "kt-icon", src: iconUrl, alt: "" });
    const newTab = (this.newTabBtn = h("button", { class: "kt-newtab", title: "New local shell (Ctrl+Shift+T)", onclick: () => this.openLocal() }, "+"));
    const bar = h("header", { class: "kt-bar" }, icon, this.strip, newTab, h("span", { class: "kt-version" }, `v${version}`));
    root.replaceChildren(bar, this.content, this.pairing.el, statusBar(new Promise((r) => (this.firstScreenShown = r))));
    this.tabs.subscribe(() => this.render());
    // The vault locked itself (idle time-out): the credentials in the lists are sealed again.
    listen("vault:locked", () => {
      status.info("The vault is locked");
      void Promise.all([this.vault.load(), this.hosts.load()]);
    });
    // The service ended the session: the terminals the app cut for it say why.
    listen("auth:loggedOut", (p) => {
      if (loggedOutText(p) !== SESSION_ENDED) return;
      noteSessionExpired();
      for (const v of this.views.values()) if (v instanceof TerminalView || v instanceof FilesView) v.accountExpired();
    });
    // Another device changed the vault password: ask for the new one.
    listen("vault:generationChanged", () => this.showSection("rotation"));
    listen("settings:changed", () =>
      void this.settings.load().then(() => {
        this.termSettings = this.settings.terminal();
        for (const v of this.views.values())
          if (v instanceof TerminalView) v.setFont(this.termSettings.fontFamily, this.termSettings.fontSize);
      }),
    );
    // A pull that went through, whoever ran it, brought the account's hosts.
    listen<{ ok?: boolean } | null>("sync:pullDone", (p) => {
      if (p?.ok) this.pulls.pulled();
      void this.hosts.load();
    });
    listen("sync:pullCompleted", () => {
      this.pulls.pulled();
      void this.hosts.load();
    });
    listen("window:focused", () => this.activeTerminal()?.focus());
    listen<{ count: number }>("mesh-cancellations-queued", (p) => {
      if (typeof p?.count === "number") this.meshQueued = p.count;
    });
    document.addEventListener("keydown", (e) => this.onKey(e), true);
    this.showSection("hosts", false);
    this.render();
  }

  /** Loads every screen once, for the first screen; a step that does not answer in time is left
   * to finish later. */
  async load(): Promise<void> {
    // The settings (the theme) wait for nothing: they go beside the account.
    const beside = bounded(this.settings.load(false, true).then(() => void (this.termSettings = this.settings.terminal())));
    // The account and the vault first: they decide whether the lists can be read at all.
    await bounded(this.account.load());
    this.syncRead = null;
    await bounded(this.vault.load());
    // The vault's state, found, has the Sync screen read its own; one read is enough.
    const syncRead = this.syncRead ?? this.sync.load();
    await Promise.all([beside, bounded(this.hosts.load()), bounded(this.loadRecents()), bounded(syncRead)]);
    status.info("Ready");
  }

  /** The terminal code and the global shortcut come once the first screen is there (a tab then
   * opens at once). */
  async afterFirstScreen(): Promise<void> {
    // Its registration holds the window's thread (X key grabs), and with it every reply the
    // first screen waits for.
    this.settings.applyShortcut();
    this.firstScreenShown();
    await bounded(this.terminalCode().then(() => {}));
  }

  /** What the host list says instead of loading: signing in comes first. */
  private hostsGate(): HTMLElement | null {
    if (this.signedIn !== false) return null;
    return h(
      "div",
      { class: "kt-gate", "data-gate": "signed-out" },
      h("h2", {}, "Sign in first"),
      this.account.sessionEnded ? h("p", { class: "kt-notice", "data-gate-note": "" }, SESSION_ENDED) : "",
      h("p", {}, "Your hosts, the vault and terminals belong to your account. Sign in to see and use them."),
      h("div", { class: "kt-actions" }, h("button", { class: "kt-primary", onclick: () => this.showSection("account") }, "Sign in")),
    );
  }

  /** Account work while signed out: asks the backend again (a sign-in may have happened
   * elsewhere), then opens, or says why not and leads to the sign-in. True when it took over. */
  private needsAccount(what: string, open: () => void): boolean {
    if (this.signedIn !== false) return false;
    void this.account.load().then(() => {
      if (this.signedIn) return open();
      this.showSection("account");
      status.error(`Sign in first: ${what} need your account.`);
    });
    return true;
  }

  private async loadRecents(): Promise<void> {
    // Signed out or locked, the list stays empty without an error: the screen says why.
    if (this.signedIn === false) return void this.recents.replace([]);
    try {
      this.recents.replace(await invoke<ClosedTab[]>("recents_load"));
      this.recentsError = "";
    } catch (e) {
      this.recentsError = this.vault.state === "locked" ? "" : `Recently closed tabs: ${plainText(errorText(e))}`;
      this.recents.replace([]);
    }
  }

  /** Types a snippet into the terminal in front (or the one last in front). */
  private insertSnippet(sn: Snippet, run: boolean): void {
    const v = this.views.get(this.tabs.active) ?? this.views.get(this.lastTerminal);
    if (!(v instanceof TerminalView)) return void status.error("Open a terminal first: a snippet is typed into the terminal in front.");
    this.tabs.select(v.sessionId);
    v.insertText(sn.command, run);
    status.info(`${run ? "Ran" : "Inserted"} the snippet ${sn.label}`, v.scope);
  }

  private snippetItems(): PaletteItem[] {
    return this.hosts.snippets.flatMap((sn) => [
      { kind: "Snippet", label: sn.label, detail: snippetPreview(sn.command), run: () => this.insertSnippet(sn, false) },
      { kind: "Run snippet", label: sn.label, detail: snippetPreview(sn.command), run: () => this.insertSnippet(sn, true) },
    ]);
  }

  /** The palette: hosts to connect to, and snippets for the terminal in front. */
  openPalette(onlySnippets = false): void {
    const { hosts, identities } = this.hosts.hosts;
    const items: PaletteItem[] = onlySnippets
      ? []
      : hosts.map((ho) => ({ kind: "Connect", label: ho.label, detail: `${ho.address}:${ho.port}`, run: () => void this.openSsh(ho, identities) }));
    items.push(...this.snippetItems());
    this.palette.open(items, onlySnippets ? "Type to find a snippet" : undefined, onlySnippets ? "No snippets yet. Add them under Hosts → Snippets." : undefined);
  }

  private async reloadAccountData(withVault = false): Promise<void> {
    // The vault's state first: a locked one decides what the host list shows.
    if (withVault) await this.vault.load();
    // A new account or a changed vault: what the cloud holds comes now, not at the next cycle.
    this.pulls.request();
    await Promise.all([this.hosts.load(), this.loadRecents()]);
  }

  private navBadge(section: Section, text: string): void {
    const b = this.nav.querySelector<HTMLElement>(`[data-section="${section}"] .kt-badge`);
    if (!b) return;
    b.textContent = text;
    b.hidden = !text;
  }

  /** A refused or damaged change is fixed in its record's editor. */
  private async editRecord(type: string, id: string): Promise<void> {
    this.showSection("hosts", false);
    if (!(await this.hosts.editRecord(type, id))) status.info(`This device holds no ${type} with this id any more.`);
  }

  showSection(s: Section, load = true): void {
    if (this.shown === "rotation" && s !== "rotation") this.rotation.current?.leave();
    if (s !== this.shown) status.leaveScreen();
    this.shown = s;
    for (const b of this.nav.querySelectorAll<HTMLButtonElement>("button"))
      b.classList.toggle("active", b.dataset.section === s);
    const screens: Partial<Record<Section, { el: HTMLElement }>> = {
      hosts: this.hosts,
      vault: this.vault,
      account: this.account,
      sync: this.sync,
      cloud: this.cloud,
      settings: this.settings,
    };
    const lazy: Partial<Record<Section, Lazy<Screen>>> = {
      rotation: this.rotation,
      proxy: this.proxy,
      mesh: this.mesh,
      meshssh: this.meshSsh,
      agent: this.agent,
    };
    const screen = screens[s];
    const later = lazy[s];
    if (screen) this.homeBody.replaceChildren(screen.el);
    else if (later) {
      const built = later.current;
      if (built) this.homeBody.replaceChildren(built.el);
      else {
        this.homeBody.replaceChildren(h("p", { class: "kt-muted" }, "Loading…"));
        later.get().then(
          (x) => {
            if (this.shown !== s) return;
            this.homeBody.replaceChildren(x.el);
            if (load) void x.load();
          },
          (e) => {
            if (this.shown === s) this.homeBody.replaceChildren(h("p", { class: "kt-error", role: "alert" }, status.error(e, "Opening the screen")));
          },
        );
      }
    }
    if (!load) {
      this.tabs.select("home");
      return;
    }
    if (s === "hosts") void this.account.check().then(() => this.hosts.load());
    // The sign-in may have happened elsewhere (a deep link, another window): ask before saying
    // that it comes first.
    else if (s === "vault") void this.account.check().then(() => this.vault.load());
    else if (s === "account") void this.account.load();
    else if (s === "sync") void this.sync.load();
    else if (s === "cloud") this.cloud.start();
    else if (later) void later.current?.load();
    else {
      void invoke("track_event", { eventName: "settings_opened" }).catch(() => {});
      void this.settings.load(true).then(() => Promise.all([this.mcpSettings.load(), this.updates.load()]));
    }
    this.tabs.select("home");
  }

  private applyTerminalSettings(s: TerminalSettings): void {
    this.termSettings = s;
    for (const v of this.views.values()) if (v instanceof TerminalView) v.setFont(s.fontFamily, s.fontSize);
    status.info("Terminal settings saved");
  }

  private mcpTabs(): McpTab[] {
    const out: McpTab[] = [];
    for (const tab of this.tabs.tabs) {
      const t = this.terminalTabs.get(tab.id);
      const v = this.views.get(tab.id);
      if (!(v instanceof TerminalView)) continue;
      if (this.agentTabs.has(tab.id)) {
        out.push({ sessionId: tab.id, type: "local", title: tab.title, isOpencode: true, cwd: this.agentCwd.get(tab.id), view: v });
        continue;
      }
      if (!t) continue;
      out.push({ sessionId: tab.id, type: t.type, host: t.host, customLabel: t.customLabel, title: t.label, recordId: t.recordId, cwd: t.cwd, view: v });
    }
    return out;
  }

  /** The agent's way to open a tab: the same connect path as the user's, answered once the tab exists. */
  private async openHostForAgent(host: Host, opts: { startupCommand?: string; title?: string; recordId?: string } = {}): Promise<string> {
    const identities = await invoke<Identity[]>("identities_get_all").catch(() => [] as Identity[]);
    await this.terminalCode();
    const target = opts.startupCommand ? { ...host, startupCommand: opts.startupCommand } : host;
    const before = new Set(this.terminalTabs.keys());
    const v = this.openSsh(target, Array.isArray(identities) ? identities : [], opts.title);
    // The connect path may put the open off (an account check first): wait for the host's new
    // tab, or the agent would read a failure while the tab still opens.
    const sessionId = v?.sessionId ?? (await this.newTabOf(host.id, before, 15000));
    if (!sessionId) throw new Error(`connect saga did not create a session for host ${host.id} within 15s`);
    if (opts.recordId) {
      const t = this.terminalTabs.get(sessionId);
      if (t) t.recordId = opts.recordId;
    }
    return sessionId;
  }

  /** The first tab of the host that is not among `before`, within `ms`; null when none comes. */
  private async newTabOf(hostId: string, before: Set<string>, ms: number): Promise<string | null> {
    const end = Date.now() + ms;
    for (;;) {
      for (const [id, t] of this.terminalTabs) if (!before.has(id) && t.host?.id === hostId) return id;
      if (Date.now() >= end) return null;
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  private newView(asked: string, kind: "local" | "ssh", host?: Host, sessionId?: string): TerminalView {
    // Two tabs on one host read "web", "web (2)": the tab strip tells them apart.
    const title = uniqueTitle(asked, this.tabs.tabs.map((t) => t.title));
    const v = new TerminalView({
      ...this.termSettings,
      sessionId,
      onTitle: (t) => {
        if (!this.terminalTabs.get(v.sessionId)?.customLabel) this.tabs.rename(v.sessionId, t || title);
      },
      onExit: () => this.closeTab(v.sessionId),
    });
    this.views.set(v.sessionId, v);
    this.terminalTabs.set(v.sessionId, { type: kind, label: kind === "ssh" ? asked : title, host });
    this.tabs.add({ id: v.sessionId, title, kind, closable: true });
    v.addTool("Snippets", "Type a stored snippet into this terminal (Ctrl+Shift+K)", () => this.openPalette(true));
    v.addTool("Share", "Share this terminal live through a link", () =>
      this.shares.open(this.sharePane(v, kind === "ssh" ? (host?.label ?? asked) : "Local shell")),
    );
    return v;
  }

  private sharePane(v: TerminalView, hostLabel: string): ShareablePane {
    return {
      sessionId: v.sessionId,
      label: this.tabs.tabs.find((t) => t.id === v.sessionId)?.title ?? hostLabel,
      hostLabel,
      snapshot: () => v.recentOutput(),
      size: () => v.size(),
      onOutput: (cb) => v.onOutput(cb),
      onResize: (cb) => v.onResize(cb),
      write: (d) => v.writeInput(utf8Bytes(d)),
    };
  }

  /** The terminal code, and the stream that brings the terminals' output. */
  private terminalCode(): Promise<unknown> {
    return Promise.all([loadTerminalEngine(), this.streamReady]);
  }

  /** The terminal code loads with the first terminal; true while it loads (open runs again once it is there). */
  private needsTerminalCode(open: () => void): boolean {
    if (terminalEngineLoaded() && this.streamDone) return false;
    this.terminalCode().then(open, (e) => status.error(e, "Loading the terminal"));
    return true;
  }

  openLocal(cwd?: string): TerminalView | null {
    if (this.needsAccount("terminals", () => this.openLocal(cwd))) return null;
    if (this.needsTerminalCode(() => this.openLocal(cwd))) return null;
    const v = this.newView(`Local ${++this.localCount}`, "local");
    const t = this.terminalTabs.get(v.sessionId);
    if (t && cwd) t.cwd = cwd;
    void v.startLocal(cwd);
    return v;
  }

  /** An agent tab for the workspace: prepared by the launcher, then started in a terminal. */
  async openAgent(ws: AgentWorkspace, resume = false): Promise<TerminalView> {
    await this.terminalCode();
    const sid = agentSessionId();
    const v = this.newView(`Agent: ${ws.label}`, "local", undefined, sid);
    // Agent tabs are not local shells: they stay out of the recently closed list.
    this.terminalTabs.delete(sid);
    this.agentTabs.add(sid);
    this.tabs.rename(sid, `Agent: ${ws.label}`);
    const cleanup = () => invoke("opencode_cleanup_session", { sessionId: sid }).catch(() => {});
    let spawn: AgentSpawn;
    try {
      spawn = await invoke<AgentSpawn>("opencode_prepare_tui", {
        sessionId: sid,
        workspacePath: ws.path,
        workspaceSettingsJson: ws.settingsJson ?? null,
        resume,
      });
    } catch (e) {
      void cleanup();
      if (agentMissing(errorText(e))) {
        // Nothing can run in that tab: the Agent screen says why instead.
        this.closeTab(sid);
        this.showSection("agent");
        const missing = status.explain(AGENT_MISSING, "");
        void this.agent.get().then((a) => a.showError(missing));
        return v;
      }
      v.showError(status.error(e, "Preparing the coding agent"));
      return v;
    }
    if (!this.views.has(sid)) {
      void cleanup();
      return v;
    }
    this.agentCwd.set(sid, spawn.cwd);
    if (await v.startAgent(spawn)) invoke("opencode_workspace_touch", { id: ws.id }).catch(() => {});
    else void cleanup();
    return v;
  }

  openSsh(host: Host, identities: Identity[], title?: string): TerminalView | null {
    if (this.needsAccount("connections", () => this.openSsh(host, identities, title))) return null;
    if (this.needsTerminalCode(() => this.openSsh(host, identities, title))) return null;
    if (host.credentialsLocked) {
      // The screen first: the message is about the screen it leads to.
      this.showSection("vault");
      status.error(`The credentials of ${host.label} are locked by the vault. Unlock the vault first.`);
      return null;
    }
    const mesh = isMeshRow(host);
    const login = mesh ? { username: MESH_USER } : effectiveLogin(host, identities);
    const v = this.newView(title ?? host.label, "ssh", host);
    let fwd: ForwardsPanel | null = null;
    v.addTool("Files", "Browse this session's files over SFTP", () =>
      this.addFiles(host.label, terminalFilesConnect(v.sessionId, () => v.sshTarget), v.sessionId),
    );
    v.addTool("Forwards", "Local port forwards over this session", () => {
      if (fwd) {
        fwd = null;
        v.setSide(null);
        return;
      }
      fwd = new ForwardsPanel(v.sessionId, () => {
        fwd = null;
        v.setSide(null);
      });
      v.setSide(fwd.el);
      void fwd.refresh();
    });
    const vscodeUi = {
      confirm: (text: string) => confirmDialog("VS Code", text, "Continue"),
      progress: (text: string) => status.info(text),
    };
    let openedInVscode = false;
    v.addTool("VS Code", "Open this host in VS Code", () => {
      openInVscode(
        {
          sessionId: v.sessionId,
          recordId: v.sessionId,
          hostId: host.id,
          hostPort: host.sshConfig.port || host.port,
          configuredUser: login.username || null,
        },
        vscodeUi,
      ).then(
        (r) => {
          if (!r) return;
          openedInVscode = true;
          status.info(
            r.extensionOk
              ? `Opened ${host.label} in VS Code`
              : `Opened ${host.label} in VS Code; install the Remote - SSH extension (ms-vscode-remote.remote-ssh) if it does not connect`,
          );
        },
        (e) => status.error(e, "VS Code"),
      );
    });
    v.addTool("Stop VS Code Server", "End the VS Code server processes on this host", async () => {
      const text = "This session did not open VS Code. Stop any VS Code server anyway?";
      if (!openedInVscode && !(await confirmDialog("VS Code", text, "Stop"))) return;
      stopVscodeServer(host.label, v.sessionId, v.sessionId, vscodeUi).then(
        (n) => n !== null && status.info(`Stopped ${counted(n, "VS Code server process", "VS Code server processes")} on ${host.label}`),
        (e) => status.error(e, "VS Code"),
      );
    });
    void connectionLogin(host, identities, meshPrivateKey).then(
      (full) =>
        v.startSsh({
          label: host.label,
          host: host.address,
          port: host.sshConfig.port || host.port || 22,
          ...full,
          keepaliveInterval: host.sshConfig.keepaliveInterval ?? null,
          startupCommand: host.startupCommand ?? null,
          hostOs: host.os ?? null,
        }),
      (e) => v.showConnectError(errorText(e)),
    );
    return v;
  }

  /** An SSH terminal on a cloud VM, its host key kept under the VM's own identity. */
  openCloudVm(a: CloudVmAccess, label: string, startupCommand: string | null = null): TerminalView {
    const v = this.newView(label, "ssh");
    void v.startSsh({
      label,
      host: a.public_ip,
      port: 22,
      username: a.ssh_username,
      password: null,
      privateKey: a.ssh_private_key,
      passphrase: null,
      keepaliveInterval: null,
      startupCommand,
      hostOs: null,
      hostKeyIdentity: a.host_key_identity,
    });
    return v;
  }

  openFiles(host: Host, identities: Identity[]): FilesView | null {
    if (this.needsAccount("file transfers", () => this.openFiles(host, identities))) return null;
    if (host.credentialsLocked) {
      status.error(`The credentials of ${host.label} are locked by the vault. Unlock the vault first.`);
      return null;
    }
    return this.addFiles(host.label, async () => {
      const login = await connectionLogin(host, identities, meshPrivateKey);
      const sftpId = `sftp-${crypto.randomUUID()}`;
      return invoke<string>("sftp_connect_with_host", {
        sftpId,
        host: host.address,
        port: host.sshConfig.port || host.port || 22,
        username: login.username,
        password: login.password,
        privateKeyPem: login.privateKey,
        passphrase: login.passphrase,
        socks5Proxy: login.socks5Proxy,
        hostKeyIdentity: null,
      });
    });
  }

  private addFiles(label: string, connect: () => Promise<string>, sessionId?: string): FilesView {
    const v = new FilesView(label, connect, sessionId);
    const id = `files-${crypto.randomUUID()}`;
    this.views.set(id, v);
    this.tabs.add({ id, title: `Files: ${label}`, kind: "sftp", closable: true });
    void v.start();
    return v;
  }

  closeTab(id: string): void {
    const v = this.views.get(id);
    const title = this.tabs.tabs.find((t) => t.id === id)?.title;
    if (!this.tabs.close(id)) return;
    this.views.delete(id);
    this.shares.paneClosed(id);
    const term = this.terminalTabs.get(id);
    if (term) {
      this.terminalTabs.delete(id);
      const rec = closedTabFor(term.type === "local" && title ? { ...term, label: title } : term, Date.now());
      this.recents.add(rec);
      // Nobody signed in, or the database is away: the page's own list still has it.
      invoke("recents_add", { tab: rec }).catch(() => {});
    }
    v?.el.remove();
    v?.dispose();
    status.resolve(`tab:${id}`);
    this.agentCwd.delete(id);
    if (this.agentTabs.delete(id)) invoke("opencode_cleanup_session", { sessionId: id }).catch(() => {});
  }

  /** The active terminal (for tests in the real window). */
  activeTerminal(): TerminalView | undefined {
    const v = this.views.get(this.tabs.active);
    return v instanceof TerminalView ? v : undefined;
  }

  private onKey(e: KeyboardEvent): void {
    const a = shortcutAction({ ctrl: e.ctrlKey && !e.altKey && !e.metaKey, shift: e.shiftKey, key: e.key });
    // Ctrl+K belongs to the shell (kill line) inside a terminal; Ctrl+Shift+K opens the palette there.
    if (!a || (a === "palette" && this.tabs.active !== "home")) return;
    if (this.palette.isOpen && a !== "palette-any" && a !== "palette") return;
    e.preventDefault();
    e.stopPropagation();
    if (a === "next") this.tabs.cycle(1);
    else if (a === "prev") this.tabs.cycle(-1);
    else if (a === "new-local") this.openLocal();
    else if (a === "close") this.closeTab(this.tabs.active);
    else if (a === "home") this.tabs.select("home");
    else if (a === "palette" || a === "palette-any") {
      if (this.palette.isOpen) this.palette.close();
      else this.openPalette(a === "palette-any" && this.tabs.active !== "home");
    } else if (a.startsWith("select-")) {
      const n = Number(a.slice(7));
      if (n === 9) this.tabs.selectLast();
      else this.tabs.selectIndex(n - 1);
    }
  }

  private render(): void {
    this.strip.replaceChildren(
      ...this.tabs.tabs.map((t, i) => {
        const active = t.id === this.tabs.active;
        const b = h(
          "div",
          {
            class: `kt-tab${active ? " active" : ""}`,
            role: "tab",
            "aria-selected": String(active),
            title: i < 9 ? `${t.title} (Ctrl+${i + 1})` : t.title,
            "data-tab-id": t.id,
            onclick: () => this.tabs.select(t.id),
            onauxclick: (e: MouseEvent) => e.button === 1 && this.closeTab(t.id),
          },
          h("span", {}, t.title),
        );
        if (this.shares.isLive(t.id)) {
          b.classList.add("kt-tab-shared");
          b.append(h("span", { class: "kt-tab-share-mark", title: "Shared live", "aria-label": "Shared live" }, "●"));
        }
        if (t.closable)
          b.append(
            h("button", {
              class: "kt-tab-close",
              title: "Close (Ctrl+Shift+W)",
              "aria-label": `Close ${t.title}`,
              onclick: (e: MouseEvent) => {
                e.stopPropagation();
                this.closeTab(t.id);
              },
            }, "×"),
          );
        return b;
      }),
    );
    const active = this.tabs.active;
    status.setFront(`tab:${active}`);
    if (this.views.get(active) instanceof TerminalView) this.lastTerminal = active;
    const want: HTMLElement = active === "home" ? this.home : this.views.get(active)!.el;
    if (!want.isConnected) this.content.append(want);
    for (const c of Array.from(this.content.children) as HTMLElement[]) c.hidden = c !== want;
    if (active !== "home") this.views.get(active)?.shown();
  }
}

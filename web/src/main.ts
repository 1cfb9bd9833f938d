// The page's entry module: connects the page to the shell and mounts the interface into #root.
// It stays small and makes the first call to the shell as soon as it runs; the interface's code
// is loaded on demand while that call and the version are under way.
import type { App } from "./app";
import { setEarlyReplies, setShell } from "./lib/api";
import { EarlyReplies } from "./lib/early";
import { errorText } from "./lib/format";
import { FrontendLog, installFrontendLog } from "./lib/frontend-log";
import { RELOAD_NOTICE, startHeartbeat, wasReloaded } from "./lib/heartbeat";
import { status } from "./lib/status";
import { cachedTheme } from "./lib/theme";
import * as shell from "./webview";

declare global {
  interface Window {
    __KT_APP__?: App;
  }
}

// What the first screen asks for whoever is signed in (the account, the vault, the settings,
// the sync state): asked before the interface's code is loaded, so that the answers are there
// when it asks. The events after which any of them may read otherwise.
const START_CALLS = ["auth_is_authenticated", "auth_logout_expired", "vault_status", "settings_get_all", "sync_get_state"];
const START_CHANGES = [
  "auth:loggedIn",
  "auth:loggedOut",
  "vault:locked",
  "vault:generationChanged",
  "settings:changed",
  "sync:pushStart",
  "sync:pushDone",
  "sync:pullStart",
  "sync:pullDone",
  "sync:pullCompleted",
  "sync:cycleDone",
];

async function boot(): Promise<void> {
  const root = document.getElementById("root");
  if (!root) return;
  try {
    setShell(shell);
    startHeartbeat(shell.invoke);
    installFrontendLog(window, new FrontendLog((level, message) => shell.invoke("log_frontend", { level, message })));
    // The last theme (the settings may be readable only after sign-in and unlock), "system" as
    // the settings default when none was kept; page storage is a round trip, so it comes after
    // the first call.
    const theme = cachedTheme();
    document.documentElement.dataset.theme = theme === "light" || theme === "dark" ? theme : "system";
    const appLoading = import("./app");
    appLoading.catch(() => {});
    const asked = shell.app.version();
    setEarlyReplies(new EarlyReplies((cmd) => shell.invoke(cmd), shell.listen, START_CALLS, START_CHANGES));
    const version = await asked;
    const { App } = await appLoading;
    const app = new App(root, version);
    window.__KT_APP__ = app;
    // The first screen is drawn once, when the account, the vault and the lists have answered:
    // nothing before it is the user's state.
    await app.load();
    setEarlyReplies(null);
    if (wasReloaded(performance.getEntriesByType("navigation") as PerformanceNavigationTiming[])) showReloadNotice();
    await firstScreenDrawn();
    await app.afterFirstScreen();
    document.documentElement.dataset.ktReady = "1";
  } catch (e) {
    setEarlyReplies(null);
    root.replaceChildren();
    const p = document.createElement("p");
    p.className = "kt-status kt-error";
    p.id = "kt-status";
    p.textContent = errorText(e);
    root.append(p);
    await firstScreenDrawn();
    document.documentElement.dataset.ktReady = "error";
  }
}

/** Shows the page, and tells the shell, which maps the window only then (in the page's colour). */
async function firstScreenDrawn(): Promise<void> {
  delete document.documentElement.dataset.ktBoot;
  const handler = (window as { webkit?: { messageHandlers?: Record<string, { postMessage(m: unknown): Promise<unknown> }> } })
    .webkit?.messageHandlers?.ktFirstScreen;
  if (!handler) return;
  await handler.postMessage(getComputedStyle(document.body).backgroundColor).catch(() => {});
}

function showReloadNotice(): void {
  status.error(RELOAD_NOTICE);
  const notice = document.createElement("div");
  notice.className = "kt-reload-notice";
  notice.id = "kt-reload-notice";
  notice.setAttribute("role", "alert");
  const text = document.createElement("span");
  text.textContent = RELOAD_NOTICE;
  const close = document.createElement("button");
  close.className = "kt-link";
  close.textContent = "Dismiss";
  close.onclick = () => notice.remove();
  notice.append(text, close);
  document.body.prepend(notice);
}

void boot();

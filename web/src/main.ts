// The page's entry module: connects the page to the shell and mounts the interface into #root.
// It stays small and makes the first call to the shell as soon as it runs; the interface's code
// is loaded on demand while that call and the version are under way.
import type { App } from "./app";
import { setShell } from "./lib/api";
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
    const version = await shell.app.version();
    const { App } = await appLoading;
    const app = new App(root, version);
    window.__KT_APP__ = app;
    // The first screen is drawn once, when the account, the vault and the lists have answered:
    // nothing before it is the user's state.
    await app.load();
    if (wasReloaded(performance.getEntriesByType("navigation") as PerformanceNavigationTiming[])) showReloadNotice();
    await firstScreenDrawn();
    await app.afterFirstScreen();
    document.documentElement.dataset.ktReady = "1";
  } catch (e) {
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

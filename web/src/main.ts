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
    // The last theme before the first paint (the settings may be readable only after sign-in and
    // unlock); page storage is a round trip, so it comes after the first call.
    const theme = cachedTheme();
    if (theme === "light" || theme === "dark") document.documentElement.dataset.theme = theme;
    root.textContent = "Starting…";
    const appLoading = import("./app");
    appLoading.catch(() => {});
    const version = await shell.app.version();
    const { App } = await appLoading;
    const app = new App(root, version);
    window.__KT_APP__ = app;
    await app.start();
    if (wasReloaded(performance.getEntriesByType("navigation") as PerformanceNavigationTiming[])) showReloadNotice();
    document.documentElement.dataset.ktReady = "1";
  } catch (e) {
    root.replaceChildren();
    const p = document.createElement("p");
    p.className = "kt-status kt-error";
    p.id = "kt-status";
    p.textContent = errorText(e);
    root.append(p);
    document.documentElement.dataset.ktReady = "error";
  }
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

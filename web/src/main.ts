// The application module: mounts the interface into #root and connects it to the shell.
// The shell client is loaded on demand.
import { App } from "./app";
import { setShell } from "./lib/api";
import { errorText } from "./lib/format";
import { FrontendLog, installFrontendLog } from "./lib/frontend-log";

declare global {
  interface Window {
    __KT_APP__?: App;
  }
}

async function boot(): Promise<void> {
  const root = document.getElementById("root");
  if (!root) return;
  root.textContent = "Starting…";
  try {
    const shell = await import("./webview");
    setShell(shell);
    installFrontendLog(window, new FrontendLog((level, message) => shell.invoke("log_frontend", { level, message })));
    const version = await shell.app.version();
    const app = new App(root, version);
    window.__KT_APP__ = app;
    await app.start();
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

void boot();

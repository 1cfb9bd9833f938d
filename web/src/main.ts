// The application module: mounts the page skeleton into #root and connects it to the shell.
// The screens grow here; the shell client is loaded on demand.
import iconUrl from "./assets/app-icon.png";

function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls: string, text?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

async function boot(): Promise<void> {
  const root = document.getElementById("root");
  if (!root) return;
  const bar = el("header", "kt-bar");
  const icon = el("img", "kt-icon");
  icon.src = iconUrl;
  icon.alt = "";
  bar.append(icon, el("span", "kt-title", "KesTerminal"), el("span", "kt-version", ""));
  const main = el("main", "kt-main");
  const status = el("p", "kt-status", "Starting…");
  status.id = "kt-status";
  main.append(status);
  root.append(bar, main);

  try {
    const shell = await import("./webview");
    const version = await shell.app.version();
    bar.querySelector(".kt-version")!.textContent = `v${version}`;
    status.textContent = "Ready";
    document.documentElement.dataset.ktReady = "1";
  } catch (e) {
    status.textContent = e instanceof Error ? e.message : String(e);
    status.classList.add("kt-error");
    document.documentElement.dataset.ktReady = "error";
  }
}

void boot();

// Settings: terminal font, theme, window behaviour, global shortcut and update channel.
import { invoke } from "../lib/api";
import { field, h } from "../lib/dom";
import { errorText, plainText } from "../lib/format";
import { status } from "../lib/status";
import { cachedTheme, rememberTheme } from "../lib/theme";

export interface TerminalSettings {
  fontFamily: string;
  fontSize: number;
}

export const DEFAULT_SHORTCUT = "Ctrl+Shift+Space";

const TRAY_MISSING =
  "This desktop has no tray (it needs a StatusNotifier host), so closing the window closes it.";

// The terminal settings last read or saved, kept in the page's own storage: a sign-out or an
// expiry empties the settings store, and the font a person chose must not change under them.
const TERMINAL_CACHE_KEY = "kt:terminal-settings";

function cachedTerminal(): string | undefined {
  try {
    return localStorage.getItem(TERMINAL_CACHE_KEY) ?? undefined;
  } catch {
    return undefined;
  }
}

function rememberTerminal(text: string): void {
  try {
    localStorage.setItem(TERMINAL_CACHE_KEY, text);
  } catch {
    /* storage refused: the stored setting still holds while it can be read */
  }
}

/** Reads the stored terminal settings, tolerating a missing or damaged value. */
export function parseTerminalSettings(text: string | undefined): TerminalSettings {
  const d: TerminalSettings = { fontFamily: "monospace", fontSize: 14 };
  if (!text) return d;
  try {
    const v = JSON.parse(text) as Partial<TerminalSettings>;
    return {
      fontFamily: typeof v.fontFamily === "string" && v.fontFamily ? v.fontFamily : d.fontFamily,
      fontSize: typeof v.fontSize === "number" && v.fontSize >= 6 && v.fontSize <= 48 ? v.fontSize : d.fontSize,
    };
  } catch {
    return d;
  }
}

export function shortcutFrom(text: string | undefined): string {
  try {
    const v = JSON.parse(text ?? "") as Record<string, unknown>;
    if (typeof v["toggle-window"] === "string") return v["toggle-window"];
  } catch {
    /* default below */
  }
  return DEFAULT_SHORTCUT;
}

export function applyTheme(mode: string): void {
  document.documentElement.dataset.theme = mode === "light" || mode === "dark" ? mode : "system";
  rememberTheme(mode);
  invoke("set_native_theme", { mode }).catch(() => {});
}

/** What a setting is called on this screen, for messages about it. */
export function settingName(key: string): string {
  const names: Record<string, string> = {
    terminal_settings_v2: "the terminal settings",
    "kt:app-theme": "the theme",
    always_on_top: "the always-on-top setting",
    close_to_tray: "the close-to-tray setting",
    keybindings_win_v1: "the shortcut",
    update_channel: "the update channel",
  };
  return names[key] ?? "the setting";
}

export class SettingsScreen {
  readonly el = h("div", { class: "kt-panel" });
  values: Record<string, string> = {};

  constructor(
    private readonly onTerminal: (s: TerminalSettings) => void,
    private readonly extra: HTMLElement | null = null,
  ) {}

  /** The stored terminal settings or, while the store has none (signed out, locked, emptied by
   * a sign-out), the ones last seen. */
  terminal(): TerminalSettings {
    const stored = this.values["terminal_settings_v2"];
    if (stored) rememberTerminal(stored);
    return parseTerminalSettings(stored || cachedTerminal());
  }

  /** The monospace fonts, listed when the screen is opened (listing runs fc-list). */
  private fonts: string[] = [];

  /** Loads the settings and applies the ones that act on the window; listFonts when the screen
   * opens. With shortcutLater the global shortcut waits for applyShortcut(). */
  async load(listFonts = false, shortcutLater = false): Promise<void> {
    let read = true;
    try {
      this.values = (await invoke<Record<string, string>>("settings_get_all")) ?? {};
    } catch (e) {
      read = false;
      const raw = errorText(e);
      // Signed out or locked: the settings wait for the account; the cached theme stays.
      if (plainText(raw) === raw) status.error(raw, "Reading settings");
      this.values = {};
    }
    if (read) applyTheme(this.values["kt:app-theme"] ?? "system");
    else applyTheme(cachedTheme() || "system");
    if (!shortcutLater) this.applyShortcut();
    await this.render(listFonts);
  }

  /** Registers the global shortcut the settings hold. */
  applyShortcut(): void {
    invoke("update_global_shortcut", { shortcut: shortcutFrom(this.values["keybindings_win_v1"]) }).catch((e) =>
      status.error(e, "Global shortcut"),
    );
  }

  private async set(key: string, value: string): Promise<boolean> {
    try {
      await invoke("settings_set", { key, value });
      this.values[key] = value;
      if (key === "terminal_settings_v2") rememberTerminal(value);
      return true;
    } catch (e) {
      status.error(e, `Saving ${settingName(key)}`);
      return false;
    }
  }

  private async render(listFonts: boolean): Promise<void> {
    if (listFonts) {
      try {
        this.fonts = await invoke<string[]>("fonts_list_monospace");
      } catch (e) {
        status.error(e, "Listing fonts");
      }
    }
    const fonts = this.fonts;
    const t = this.terminal();
    const font = h("select", {});
    // The chosen font stays on the list even when the listing has not run or found nothing.
    for (const f of new Set(["monospace", t.fontFamily, ...fonts]))
      font.append(h("option", { value: f, selected: f === t.fontFamily }, f));
    const size = h("input", { type: "number", min: 6, max: 48, value: String(t.fontSize) });
    const saveTerminal = async () => {
      const s = { fontFamily: font.value, fontSize: Math.min(48, Math.max(6, Number(size.value) || 14)) };
      if (await this.set("terminal_settings_v2", JSON.stringify(s))) this.onTerminal(s);
    };
    font.addEventListener("change", () => void saveTerminal());
    size.addEventListener("change", () => void saveTerminal());

    const theme = h("select", {});
    for (const [v, l] of [["system", "Follow the desktop"], ["light", "Light"], ["dark", "Dark"]])
      theme.append(h("option", { value: v, selected: (this.values["kt:app-theme"] ?? "system") === v }, l));
    theme.addEventListener("change", async () => {
      if (await this.set("kt:app-theme", theme.value)) applyTheme(theme.value);
    });

    const onTop = h("input", { type: "checkbox", checked: this.values["always_on_top"] === "true" });
    onTop.addEventListener("change", async () => {
      if (await this.set("always_on_top", String(onTop.checked)))
        invoke("set_always_on_top", { value: onTop.checked }).catch(() => {});
    });
    const tray = h("input", { type: "checkbox", checked: (this.values["close_to_tray"] ?? "").trim() === "true" });
    tray.addEventListener("change", () => void this.set("close_to_tray", String(tray.checked)));
    // Without a tray a hidden window could not come back, so the window closes instead: said here.
    const trayNote = h("small", { class: "kt-tray-missing", hidden: true }, TRAY_MISSING);
    invoke<boolean>("tray_available")
      .then((shown) => (trayNote.hidden = shown))
      .catch(() => (trayNote.hidden = false));

    const shortcut = h("input", { value: shortcutFrom(this.values["keybindings_win_v1"]), placeholder: DEFAULT_SHORTCUT });
    shortcut.addEventListener("change", async () => {
      let map: Record<string, unknown>;
      try {
        map = JSON.parse(this.values["keybindings_win_v1"] ?? "{}") as Record<string, unknown>;
      } catch {
        map = {};
      }
      map["toggle-window"] = shortcut.value.trim();
      if (await this.set("keybindings_win_v1", JSON.stringify(map)))
        invoke("update_global_shortcut", { shortcut: shortcut.value.trim() }).catch((e) => status.error(e, "Global shortcut"));
    });

    const channel = h("select", {});
    for (const v of ["auto", "stable", "beta"])
      channel.append(h("option", { value: v, selected: (this.values["update_channel"] ?? "auto") === v }, v));
    channel.addEventListener("change", () => void this.set("update_channel", channel.value));

    this.el.replaceChildren(
      h("h2", {}, "Settings"),
      h("div", { class: "kt-form" },
        h("h3", {}, "Terminal"),
        field("Font", font),
        field("Font size", size),
        h("h3", {}, "Appearance"),
        field("Theme", theme),
        h("h3", {}, "Window"),
        h("label", { class: "kt-check" }, onTop, "Keep the window above others"),
        h("label", { class: "kt-check" }, tray, "Closing the window hides it to the tray"),
        trayNote,
        field("Show or hide the window from anywhere", shortcut, "For example Ctrl+Shift+Space; leave empty for none"),
        h("h3", {}, "Updates"),
        field("Update channel", channel),
      ),
      ...(this.extra ? [this.extra] : []),
    );
  }
}

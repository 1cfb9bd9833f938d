// The frame's keyboard shortcuts. Ctrl+Shift keeps plain Ctrl keys for the terminal.

export interface Shortcut {
  ctrl: boolean;
  shift: boolean;
  key: string;
}

/** The frame's action for a key press, or null when the key belongs to the page. */
export function shortcutAction(e: Shortcut): string | null {
  const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (!e.ctrl) return null;
  if (k === "Tab") return e.shift ? "prev" : "next";
  if (k === "PageDown" && !e.shift) return "next";
  if (k === "PageUp" && !e.shift) return "prev";
  if (e.shift && k === "t") return "new-local";
  if (e.shift && k === "w") return "close";
  if (e.shift && k === "h") return "home";
  if (!e.shift && /^[1-9]$/.test(k)) return `select-${k}`;
  if (!e.shift && k === "k") return "palette";
  if (e.shift && k === "k") return "palette-any";
  return null;
}

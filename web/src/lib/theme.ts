// The theme the page last applied, kept in the page's own storage so the first screen can show
// it before the settings are readable (they may be only after sign-in and unlock).
const THEME_KEY = "kt:app-theme";

/** The theme last applied, or "" when none was stored or storage is refused. */
export function cachedTheme(): string {
  try {
    return localStorage.getItem(THEME_KEY) ?? "";
  } catch {
    return "";
  }
}

/** Remembers the theme for the next start; a refused storage is ignored. */
export function rememberTheme(mode: string): void {
  try {
    localStorage.setItem(THEME_KEY, mode);
  } catch {
    /* storage refused: the setting still holds once it can be read */
  }
}

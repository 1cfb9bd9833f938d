import { describe, expect, it } from "vitest";
import { settingName } from "./settings";

describe("settings named in messages", () => {
  it("names a setting as the screen does, and never by its stored key", () => {
    expect(settingName("kt:app-theme")).toBe("the theme");
    expect(settingName("terminal_settings_v2")).toBe("the terminal settings");
    expect(settingName("some_future_key_v9")).toBe("the setting");
  });
});

import { describe, expect, it } from "vitest";
import { invoke, setEarlyReplies, setShell } from "./api";
import { EarlyReplies } from "./early";
import type * as Shell from "../webview";

/** A shell whose every call is recorded and answered with its number, or refused for "no_*". */
function countingShell() {
  const asked: string[] = [];
  const listeners = new Map<string, () => void>();
  const ask = (cmd: string): Promise<unknown> => {
    asked.push(cmd);
    return cmd.startsWith("no_") ? Promise.reject(new Error(`${cmd} refused`)) : Promise.resolve(asked.length);
  };
  const listen = (event: string, cb: () => void) => {
    listeners.set(event, cb);
    return () => void listeners.delete(event);
  };
  setShell({ invoke: (cmd: string) => ask(cmd), listen } as unknown as typeof Shell);
  return { asked, listeners, ask, listen };
}

describe("replies asked for at start", () => {
  it("are taken once, by a call without arguments; later calls and calls with arguments ask again", async () => {
    const s = countingShell();
    setEarlyReplies(new EarlyReplies(s.ask, s.listen, ["vault_status", "sync_get_state"], []));
    expect(s.asked).toEqual(["vault_status", "sync_get_state"]);
    expect(await invoke("vault_status")).toBe(1);
    expect(await invoke("vault_status")).toBe(3);
    expect(await invoke("sync_get_state", { authToken: "" })).toBe(4);
    expect(await invoke("sync_get_state")).toBe(2);
    expect(s.asked).toEqual(["vault_status", "sync_get_state", "vault_status", "sync_get_state"]);
    setEarlyReplies(null);
  });

  it("go when an event may change them, and at the end of the start-up, which stops listening", async () => {
    const s = countingShell();
    setEarlyReplies(new EarlyReplies(s.ask, s.listen, ["auth_is_authenticated", "settings_get_all"], ["auth:loggedIn", "settings:changed"]));
    expect([...s.listeners.keys()]).toEqual(["auth:loggedIn", "settings:changed"]);
    s.listeners.get("auth:loggedIn")?.();
    expect(s.listeners.size).toBe(0);
    expect(await invoke("auth_is_authenticated")).toBe(3);

    setEarlyReplies(new EarlyReplies(s.ask, s.listen, ["settings_get_all"], ["settings:changed"]));
    setEarlyReplies(null);
    expect(s.listeners.size).toBe(0);
    expect(await invoke("settings_get_all")).toBe(5);
  });

  // (vitest fails a run that leaves a rejection unhandled)
  it("pass a refusal to the call that takes it, and one nobody takes is not an unhandled rejection", async () => {
    const s = countingShell();
    setEarlyReplies(new EarlyReplies(s.ask, s.listen, ["no_vault", "no_sync"], []));
    await expect(invoke("no_vault")).rejects.toThrow("no_vault refused");
    setEarlyReplies(null);
    await new Promise((r) => setTimeout(r, 10));
  });
});

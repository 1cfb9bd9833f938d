import { describe, expect, it } from "vitest";
import { Lazy } from "./lazy";

describe("Lazy", () => {
  it("makes the value once for asks that come while it is made, and keeps it", async () => {
    let makes = 0;
    const lazy = new Lazy(async () => ({ n: ++makes }));
    const [a, b] = await Promise.all([lazy.get(), lazy.get()]);
    expect(a).toBe(b);
    expect(await lazy.get()).toBe(a);
    expect(lazy.current).toBe(a);
    expect(makes).toBe(1);
  });

  it("tries a failed making again on the next ask, and holds nothing meanwhile", async () => {
    let makes = 0;
    const lazy = new Lazy(async () => {
      if (++makes === 1) throw new Error("chunk failed to load");
      return "screen";
    });
    await expect(lazy.get()).rejects.toThrow("chunk failed to load");
    expect(lazy.current).toBeNull();
    expect(await lazy.get()).toBe("screen");
    expect(makes).toBe(2);
  });
});

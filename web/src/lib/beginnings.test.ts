import { describe, expect, it } from "vitest";
import { Beginnings } from "./beginnings";

// A promise and the function that settles it, so a test chooses when each reply arrives.
function later<T>(): { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void } {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("beginnings", () => {
  it("a read answered in the same turn as the begin sees what the begin opened", async () => {
    const b = new Beginnings();
    let open = false;
    const begin = later<string>();
    const read = later<void>();
    const done = b.run(
      () => begin.promise,
      (reply) => {
        expect(reply).toBe("pending");
        open = true;
      },
    );
    expect(b.running).toBe(true);
    // What a redraw waiting on the read checks before it draws.
    const seen = read.promise.then(() => b.running || open);
    begin.resolve("pending");
    read.resolve();
    expect(await seen).toBe(true);
    await done;
    expect(b.running).toBe(false);
    expect(open).toBe(true);
  });

  it("a refused begin opens nothing and stops counting", async () => {
    const b = new Beginnings();
    let called = false;
    const begin = later<string>();
    const done = b.run(
      () => begin.promise,
      () => {
        called = true;
      },
    );
    begin.reject("VAULT_RESET_REJECTED");
    await expect(done).rejects.toBe("VAULT_RESET_REJECTED");
    expect(called).toBe(false);
    expect(b.running).toBe(false);
  });

  it("counts two begins until both have answered", async () => {
    const b = new Beginnings();
    const first = later<number>();
    const second = later<number>();
    const a = b.run(() => first.promise, () => {});
    const c = b.run(() => second.promise, () => {});
    first.resolve(1);
    await a;
    expect(b.running).toBe(true);
    second.resolve(2);
    await c;
    expect(b.running).toBe(false);
  });
});

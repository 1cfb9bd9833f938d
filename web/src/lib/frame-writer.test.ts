import { describe, expect, it } from "vitest";
import { FrameWriter } from "./frame-writer";

/** A renderer that takes writes in when told. */
function rig() {
  const writes: { data: string; n: number; done: () => void }[] = [];
  const w = new FrameWriter((data, n, done) => writes.push({ data, n, done }));
  const data = () => writes.map((x) => x.data);
  return { w, writes, data };
}

describe("FrameWriter", () => {
  it("writes at once while the renderer is idle", () => {
    const r = rig();
    r.w.push("a");
    expect(r.data()).toEqual(["a"]);
    r.writes[0].done();
    r.w.push("b");
    expect(r.data()).toEqual(["a", "b"]);
  });

  it("gathers what arrives while the renderer is busy into one write, sent as soon as it takes the last one in", () => {
    const r = rig();
    r.w.push("1");
    r.w.push("22");
    r.w.push("333");
    expect(r.data()).toEqual(["1"]);
    expect(r.w.waiting).toBe(5);
    r.writes[0].done();
    expect(r.writes.map((x) => [x.data, x.n])).toEqual([
      ["1", 1],
      ["22333", 5],
    ]);
    expect(r.w.waiting).toBe(0);
    // The next batch starts afresh, still behind the busy renderer.
    r.w.push("4");
    r.w.push("5");
    expect(r.data()).toEqual(["1", "22333"]);
    r.writes[1].done();
    expect(r.data()).toEqual(["1", "22333", "45"]);
    r.writes[2].done();
    expect(r.w.waiting).toBe(0);
    r.w.push("6");
    expect(r.data()).toEqual(["1", "22333", "45", "6"]);
  });

  it("keeps the order of everything pushed, whatever the renderer's pace", () => {
    const r = rig();
    let sent = "";
    let taken = 0;
    for (let i = 0; i < 200; i++) {
      const piece = `${i};`;
      sent += piece;
      r.w.push(piece);
      // The renderer takes its writes in now and then.
      if (i % 7 === 3) while (taken < r.writes.length) r.writes[taken++].done();
    }
    while (taken < r.writes.length) r.writes[taken++].done();
    expect(r.data().join("")).toBe(sent);
    expect(r.w.waiting).toBe(0);
  });

  it("flush writes what waits at once, ahead of what comes next", () => {
    const r = rig();
    r.w.push("a");
    r.w.push("b");
    r.w.flush();
    expect(r.data()).toEqual(["a", "b"]);
    r.w.push("c");
    r.writes[0].done();
    expect(r.data()).toEqual(["a", "b"]);
    r.writes[1].done();
    expect(r.data()).toEqual(["a", "b", "c"]);
  });

  it("ignores empty output", () => {
    const r = rig();
    r.w.push("");
    expect(r.writes).toHaveLength(0);
  });
});

import { describe, expect, it } from "vitest";
import { FrameWriter } from "./frame-writer";

/** A renderer that takes writes in when told. */
function rig(chunk?: number) {
  const writes: { data: string; n: number; done: () => void }[] = [];
  const w = new FrameWriter((data, n, done) => writes.push({ data, n, done }), chunk);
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

  it("hands waiting output over in whole parts of up to a chunk, one write after the other", () => {
    const r = rig(10);
    r.w.push("first");
    for (const p of ["aaaa", "bbbb", "cc", "dddddddddddddd", "e", "f"]) r.w.push(p);
    expect(r.w.waiting).toBe(26);
    r.writes[0].done();
    expect(r.data()).toEqual(["first", "aaaabbbbcc"]);
    r.writes[1].done();
    // A part longer than a chunk goes whole, on its own.
    expect(r.data()).toEqual(["first", "aaaabbbbcc", "dddddddddddddd"]);
    r.writes[2].done();
    expect(r.writes.map((x) => [x.data, x.n])).toEqual([
      ["first", 5],
      ["aaaabbbbcc", 10],
      ["dddddddddddddd", 14],
      ["ef", 2],
    ]);
    expect(r.w.waiting).toBe(0);
  });

  it("keeps the order of everything pushed, whatever the renderer's pace", () => {
    const r = rig(16);
    let sent = "";
    let taken = 0;
    r.w.push("start;");
    sent += "start;";
    for (let i = 0; i < 200; i++) {
      const piece = `${i};`;
      sent += piece;
      r.w.push(piece);
      // The renderer takes its writes in now and then.
      if (i % 7 === 3) while (taken < r.writes.length) r.writes[taken++].done();
    }
    while (taken < r.writes.length) r.writes[taken++].done();
    expect(r.data().join("")).toBe(sent);
    expect(r.writes.every((x) => x.n <= 16)).toBe(true);
    expect(r.w.waiting).toBe(0);
  });

  it("flush writes all that waits at once, ahead of what comes next", () => {
    const r = rig(1);
    r.w.push("a");
    r.w.push("b");
    r.w.push("c");
    r.w.flush();
    expect(r.data()).toEqual(["a", "b", "c"]);
    expect(r.w.waiting).toBe(0);
    r.w.push("d");
    for (const x of r.writes.slice()) x.done();
    expect(r.data()).toEqual(["a", "b", "c", "d"]);
  });

  it("ignores empty output", () => {
    const r = rig();
    r.w.push("");
    expect(r.writes).toHaveLength(0);
  });
});

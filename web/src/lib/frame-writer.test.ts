import { describe, expect, it } from "vitest";
import { FrameWriter } from "./frame-writer";

/** A renderer that takes writes in when told, and frames that run when told. */
function rig() {
  const writes: { data: string; n: number; done: () => void }[] = [];
  const frames: (() => void)[] = [];
  const w = new FrameWriter(
    (data, n, done) => writes.push({ data, n, done }),
    (run) => frames.push(run),
  );
  const frame = () => frames.splice(0).forEach((f) => f());
  return { w, writes, frames, frame };
}

describe("FrameWriter", () => {
  it("writes at once while the renderer is idle", () => {
    const r = rig();
    r.w.push("a");
    expect(r.writes.map((x) => x.data)).toEqual(["a"]);
    expect(r.frames).toHaveLength(0);
    r.writes[0].done();
    r.w.push("b");
    expect(r.writes.map((x) => x.data)).toEqual(["a", "b"]);
  });

  it("gathers what arrives while the renderer is busy into one write per frame, in order", () => {
    const r = rig();
    r.w.push("1");
    r.w.push("22");
    r.w.push("333");
    expect(r.frames).toHaveLength(1);
    expect(r.w.waiting).toBe(5);
    r.frame();
    expect(r.writes.map((x) => [x.data, x.n])).toEqual([
      ["1", 1],
      ["22333", 5],
    ]);
    // The next frame's batch starts afresh, still behind the busy renderer.
    r.w.push("4");
    r.w.push("5");
    r.frame();
    expect(r.writes.map((x) => x.data)).toEqual(["1", "22333", "45"]);
    expect(r.w.waiting).toBe(0);
  });

  it("keeps a waiting batch ahead of newer output once the renderer is idle again", () => {
    const r = rig();
    r.w.push("a");
    r.w.push("b");
    r.writes[0].done();
    // Idle, but "b" still waits for its frame: "c" must not overtake it.
    r.w.push("c");
    expect(r.writes.map((x) => x.data)).toEqual(["a"]);
    r.frame();
    expect(r.writes.map((x) => x.data)).toEqual(["a", "bc"]);
  });

  it("flush writes what waits at once, and the frame that follows has nothing to write", () => {
    const r = rig();
    r.w.push("a");
    r.w.push("b");
    r.w.flush();
    expect(r.writes.map((x) => x.data)).toEqual(["a", "b"]);
    r.frame();
    expect(r.writes).toHaveLength(2);
  });

  it("ignores empty output", () => {
    const r = rig();
    r.w.push("");
    expect(r.writes).toHaveLength(0);
    expect(r.frames).toHaveLength(0);
  });
});

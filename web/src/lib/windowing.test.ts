import { describe, expect, it } from "vitest";
import { lineOffsets, linesInView, scrollToShow } from "./windowing";

describe("windowed list", () => {
  // Headings 30 px, rows 20 px: a heading every fifth line.
  const at = lineOffsets(100, (i) => (i % 5 === 0 ? 30 : 20));

  it("places each line after the ones before it", () => {
    expect([at[0], at[1], at[2], at[5], at[6], at[100]]).toEqual([0, 30, 50, 110, 140, 2200]);
  });

  it("draws the lines a viewport shows, and the overscan around them", () => {
    const cases: [number, number, number, { first: number; end: number }][] = [
      // top, height, overscan
      [0, 100, 0, { first: 0, end: 5 }], // 0..100 ends inside line 4 (90..110)
      [0, 110, 0, { first: 0, end: 5 }], // a line starting at the bottom edge is not in view
      [49, 1, 0, { first: 1, end: 2 }],
      [50, 60, 0, { first: 2, end: 5 }],
      [115, 50, 3, { first: 2, end: 11 }],
      [0, 100, 10, { first: 0, end: 15 }],
      [2150, 400, 2, { first: 79, end: 100 }], // the end of the list: its last 400 px
      [5000, 100, 0, { first: 95, end: 100 }], // scrolled past what is left (the list got shorter)
      [-20, 100, 0, { first: 0, end: 5 }],
      [0, 0, 0, { first: 0, end: 1 }], // a hidden list still draws its first line
    ];
    for (const [top, height, over, want] of cases) expect(linesInView(at, top, height, over), `${top}+${height}`).toEqual(want);
    expect(linesInView(lineOffsets(0, () => 20), 0, 100, 5)).toEqual({ first: 0, end: 0 });
  });

  it("scrolls as little as it can to show a line whole", () => {
    const cases: [number, number, number][] = [
      // line, from top, to top (viewport 100 px)
      [2, 0, 0], // in view already
      [4, 0, 10], // its bottom was cut: 90..110
      [5, 0, 40], // below: its end at the bottom edge
      [1, 100, 30], // above: its start at the top edge
      [99, 0, 2100],
    ];
    for (const [i, from, to] of cases) expect(scrollToShow(at, i, from, 100), `line ${i}`).toBe(to);
    // A line taller than the viewport shows from its start.
    expect(scrollToShow(at, 5, 0, 10)).toBe(110);
  });
});

// A long list drawn a window at a time: where each line starts, which lines a scroll position
// shows (with some drawn beyond the edges), and how far to scroll to bring a line into view.

/** Where each line starts, and at [n] where the list ends. */
export function lineOffsets(n: number, height: (i: number) => number): Float64Array {
  const at = new Float64Array(n + 1);
  for (let i = 0; i < n; i++) at[i + 1] = at[i] + height(i);
  return at;
}

/** The first line ending below y (n when none does). */
function lineAt(at: Float64Array, y: number): number {
  let lo = 0;
  let hi = at.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (at[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/** The lines [first, end) to draw for a viewport of `height` scrolled to `top`, `overscan` more on
 * each side so a short scroll finds them drawn already. */
export function linesInView(
  at: Float64Array,
  top: number,
  height: number,
  overscan: number,
): { first: number; end: number } {
  const n = at.length - 1;
  if (n <= 0) return { first: 0, end: 0 };
  // Past the end (the list got shorter) the browser will scroll back to show its last lines.
  const y = Math.max(0, Math.min(top, at[n] - height));
  const first = lineAt(at, y);
  const last = Math.max(first + 1, lineAt(at, y + Math.max(height, 1) - 0.5) + 1);
  return { first: Math.max(0, first - overscan), end: Math.min(n, last + overscan) };
}

/** The scroll position that shows line i whole, moving as little as it can from `top`. */
export function scrollToShow(at: Float64Array, i: number, top: number, height: number): number {
  const start = at[i];
  const end = at[i + 1];
  if (start < top) return start;
  if (end > top + height) return Math.max(0, Math.min(start, end - height));
  return top;
}

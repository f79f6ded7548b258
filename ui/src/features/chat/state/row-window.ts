/**
 * Which rows of a long message list are drawn. Only the rows in view and a
 * margin around them exist in the page; the rest are stood in for by two
 * spacers whose heights are the rows' measured heights, or an estimate for
 * rows never drawn. All values are in CSS pixels, measured from the top of
 * the list.
 */

/** Height assumed for a row that has not been drawn yet. */
export const ESTIMATED_ROW_HEIGHT = 140;
/** Rows within this distance above and below the view are drawn too. */
export const OVERSCAN_PX = 900;

export interface RowRange {
  /** First drawn row. */
  start: number;
  /** One past the last drawn row. */
  end: number;
}

/** Height of every row: measured when known, else the estimate. */
export function rowHeights(ids: readonly string[], measured: ReadonlyMap<string, number>): number[] {
  return ids.map((id) => measured.get(id) ?? ESTIMATED_ROW_HEIGHT);
}

/** The rows that overlap [top - overscan, top + viewport + overscan]. */
export function rangeAt(heights: readonly number[], top: number, viewport: number, overscan = OVERSCAN_PX): RowRange {
  const count = heights.length;
  if (count === 0) return { start: 0, end: 0 };
  const from = top - overscan;
  const to = top + Math.max(viewport, 0) + overscan;
  let start = -1;
  let end = count;
  let offset = 0;
  for (let i = 0; i < count; i++) {
    if (offset >= to) {
      end = i;
      break;
    }
    if (start < 0 && offset + heights[i] > from) start = i;
    offset += heights[i];
  }
  // Scrolled past every row (for a moment, while heights are corrected):
  // the last row is still drawn, so the list is never blank.
  if (start < 0) start = Math.min(end, count - 1);
  return { start, end: Math.max(end, start + 1) };
}

/** The rows that fill the view and the margin above it when the list is scrolled to its end. */
export function rangeAtEnd(heights: readonly number[], viewport: number, overscan = OVERSCAN_PX): RowRange {
  const wanted = Math.max(viewport, 0) + overscan;
  let start = heights.length;
  let filled = 0;
  while (start > 0 && filled < wanted) {
    start -= 1;
    filled += heights[start];
  }
  return { start, end: heights.length };
}

/** Sum of the heights of rows [from, to). */
export function spanHeight(heights: readonly number[], from: number, to: number): number {
  let total = 0;
  for (let i = from; i < to; i++) total += heights[i];
  return total;
}

/** Index of the first row whose bottom lies below `top`: the row the reader is looking at. */
export function anchorRow(heights: readonly number[], top: number): number {
  let offset = 0;
  for (let i = 0; i < heights.length; i++) {
    offset += heights[i];
    if (offset > top) return i;
  }
  return heights.length;
}

import { describe, expect, it } from 'vitest';
import { anchorRow, ESTIMATED_ROW_HEIGHT, rangeAt, rangeAtEnd, rowHeights, spanHeight } from './row-window';

const rows = (count: number, height = 100) => Array.from({ length: count }, () => height);

describe('which rows are drawn', () => {
  it.each([
    // [label, heights, top, viewport, overscan, expected]
    ['top of a long list', rows(100), 0, 500, 200, { start: 0, end: 7 }],
    ['middle, margin on both sides', rows(100), 1000, 500, 200, { start: 8, end: 17 }],
    ['a row cut by the margin is drawn', rows(100), 1050, 500, 200, { start: 8, end: 18 }],
    ['end of the list', rows(100), 9500, 500, 200, { start: 93, end: 100 }],
    ['scrolled past the end still draws the last row', rows(10), 5000, 500, 0, { start: 9, end: 10 }],
    ['above the start draws the first row', rows(10), -5000, 500, 0, { start: 0, end: 1 }],
    ['short list drawn whole', rows(5), 0, 800, 200, { start: 0, end: 5 }],
    ['no rows', [], 0, 500, 200, { start: 0, end: 0 }],
    ['mixed heights', [50, 400, 50, 50, 400, 50], 420, 100, 0, { start: 1, end: 4 }],
  ])('%s', (_label, heights, top, viewport, overscan, expected) => {
    expect(rangeAt(heights, top, viewport, overscan)).toEqual(expected);
  });

  it('at the end, draws back from the last row until the view and its margin are filled', () => {
    expect(rangeAtEnd(rows(2000), 600, 300)).toEqual({ start: 1991, end: 2000 });
    expect(rangeAtEnd(rows(3), 600, 300)).toEqual({ start: 0, end: 3 });
    expect(rangeAtEnd([], 600, 300)).toEqual({ start: 0, end: 0 });
    // A very tall last row alone fills the view.
    expect(rangeAtEnd([100, 100, 5000], 600, 300)).toEqual({ start: 2, end: 3 });
  });

  it('counts rows never measured with the estimate', () => {
    const measured = new Map([['b', 40]]);
    expect(rowHeights(['a', 'b', 'c'], measured)).toEqual([ESTIMATED_ROW_HEIGHT, 40, ESTIMATED_ROW_HEIGHT]);
    expect(spanHeight([10, 20, 30, 40], 1, 3)).toBe(50);
    expect(spanHeight([10, 20], 2, 2)).toBe(0);
  });

  it('finds the row being read: the first whose bottom is below the scroll position', () => {
    expect(anchorRow([100, 100, 100], 0)).toBe(0);
    expect(anchorRow([100, 100, 100], 99)).toBe(0);
    expect(anchorRow([100, 100, 100], 100)).toBe(1);
    expect(anchorRow([100, 100, 100], 1000)).toBe(3);
  });
});

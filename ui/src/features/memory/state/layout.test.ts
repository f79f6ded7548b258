import { describe, expect, it } from 'vitest';
import { memory } from '../../../test/fakeBridge';
import { cardBody, cardDateTime } from './card-text';
import {
  connectNeighbours,
  countLabel,
  estimatedBounds,
  firstView,
  fitView,
  placeCards,
  READABLE_SCALE,
  stackCards,
} from './layout';

const list = (n: number) => Array.from({ length: n }, (_, i) => memory(`m${i}`, 'c1', `memory ${i}`));

describe('card layout', () => {
  it('puts card i at x = 250, y = 100 + i × 220 and joins neighbours e{i}-{i+1}', () => {
    const three = list(3);
    expect(placeCards(three).map((c) => [c.id, c.type, c.position.x, c.position.y, c.memory])).toEqual([
      ['m0', 'memoryNode', 250, 100, three[0]],
      ['m1', 'memoryNode', 250, 320, three[1]],
      ['m2', 'memoryNode', 250, 540, three[2]],
    ]);
    expect(connectNeighbours(three)).toEqual([
      { id: 'e0-1', source: 'm0', target: 'm1' },
      { id: 'e1-2', source: 'm1', target: 'm2' },
    ]);
  });

  it.each([
    [0, 0],
    [1, 0],
    [2, 1],
    [200, 199],
  ])('%i memories give %i connectors', (count, connectors) => {
    const edges = connectNeighbours(list(count));
    expect(edges).toHaveLength(connectors);
    edges.forEach((edge, i) => expect(edge.id).toBe(`e${i}-${i + 1}`));
    expect(placeCards(list(count)).at(-1)?.position.y ?? null).toBe(count ? 100 + (count - 1) * 220 : null);
  });
});

describe('first fit', () => {
  it.each([
    // cards' box, canvas size, expected scale
    ['width decides', { x: 250, y: 100, width: 350, height: 200 }, 700, 800, 700 / (1.1 * 350)],
    ['height decides', { x: 250, y: 100, width: 350, height: 640 }, 700, 500, 500 / (1.1 * 640)],
    ['never above 2', { x: 250, y: 100, width: 50, height: 50 }, 800, 800, 2],
    ['never below 0.5', { x: 250, y: 100, width: 350, height: 43_980 }, 700, 800, 0.5],
  ])('%s', (_name, box, width, height, scale) => {
    const view = fitView(box, width, height);
    expect(view.zoom).toBeCloseTo(scale, 10);
    // The cards' centre lands on the canvas' centre.
    expect(view.x + (box.x + box.width / 2) * view.zoom).toBeCloseTo(width / 2, 8);
    expect(view.y + (box.y + box.height / 2) * view.zoom).toBeCloseTo(height / 2, 8);
  });
});

describe('extent of a long list, before its cards are drawn', () => {
  it('spans the column from the first card to the estimated bottom of the last', () => {
    expect(estimatedBounds(1)).toEqual({ x: 250, y: 100, width: 350, height: 180 });
    expect(estimatedBounds(200)).toEqual({ x: 250, y: 100, width: 350, height: 199 * 220 + 180 });
    expect(estimatedBounds(0).height).toBe(180);
  });

  it('fits a long list at the smallest scale, centred on the middle of the column', () => {
    const view = fitView(estimatedBounds(40), 600, 900);
    expect(view.zoom).toBe(0.5);
    expect(view.y + (100 + (39 * 220 + 180) / 2) * 0.5).toBeCloseTo(450, 8);
  });
});

describe('count noun', () => {
  it.each([
    [0, '0 memories'],
    [1, '1 memory'],
    [2, '2 memories'],
    [5, '5 memories'],
    [21, '21 memories'],
  ])('%i → %s', (count, text) => expect(countLabel(count)).toBe(text));
});

describe('card body', () => {
  it('shows exactly 200 code units whole, without a toggle', () => {
    const text = 'a'.repeat(200);
    expect(cardBody(text, false)).toEqual({ text, cut: false });
  });

  it('cuts 201 code units to 200 and "..." until expanded', () => {
    const text = `${'b'.repeat(200)}Z`;
    expect(cardBody(text, false)).toEqual({ text: `${'b'.repeat(200)}...`, cut: true });
    expect(cardBody(text, true)).toEqual({ text, cut: true });
  });

  it('counts UTF-16 code units, not characters', () => {
    // 100 emoji are 200 code units: whole. One more letter makes 201: cut.
    const emoji = '🧠'.repeat(100);
    expect(cardBody(emoji, false).cut).toBe(false);
    expect(cardBody(`${emoji}x`, false).text).toBe(`${emoji}...`);
  });
});

describe('date and time', () => {
  it.each([
    // 2025-03-05 20:07:09 UTC
    [1741205229, 'UTC', 'Mar 5, 2025', '08:07 PM'],
    [1741205229, 'America/New_York', 'Mar 5, 2025', '03:07 PM'],
    [1741205229, 'Asia/Tokyo', 'Mar 6, 2025', '05:07 AM'],
    // midnight and noon in the 12-hour clock
    [1735689600, 'UTC', 'Jan 1, 2025', '12:00 AM'],
    [1735732800, 'UTC', 'Jan 1, 2025', '12:00 PM'],
  ])('%i in %s is %s %s', (seconds, zone, date, time) => {
    expect(cardDateTime(seconds, zone)).toEqual({ date, time });
  });
});

describe('stacking by measured heights', () => {
  it('puts each card 40 px below the one above, whatever their heights', () => {
    expect(stackCards([180, 180, 180])).toEqual([100, 320, 540]);
    expect(stackCards([120, 460, 90, 300])).toEqual([100, 260, 760, 890]);
    expect(stackCards([])).toEqual([]);
  });
});

describe('the view a list opens with', () => {
  it('shows every card, centred, when they fit at a readable scale', () => {
    const box = { x: 250, y: 100, width: 350, height: 600 };
    expect(firstView(box, 500, 700)).toEqual(fitView(box, 500, 700));
    expect(fitView(box, 500, 700).zoom).toBeGreaterThanOrEqual(READABLE_SCALE);
  });

  it.each([
    ['a wide pane', 600, 700, READABLE_SCALE],
    ['a pane narrower than a card at the readable scale', 280, 700, 280 / (1.1 * 350)],
    ['never below the smallest scale', 100, 700, 0.5],
  ])('otherwise shows the newest cards at the bottom (%s)', (_name, width, height, zoom) => {
    const box = { x: 250, y: 100, width: 350, height: 8000 };
    const view = firstView(box, width, height);
    expect(view.zoom).toBeCloseTo(zoom, 10);
    // The column is centred across, and the newest card's bottom sits just above the pane's bottom.
    expect(view.x + (box.x + box.width / 2) * view.zoom).toBeCloseTo(width / 2, 8);
    const bottom = view.y + (box.y + box.height) * view.zoom;
    expect(bottom).toBeLessThan(height);
    expect(bottom).toBeGreaterThan(height - 40);
  });
});

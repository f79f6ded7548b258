import type { Memory } from '../../../lib/bridge';

/** Where the cards sit on the canvas: one column, oldest at the top. */
export const CARD_X = 250;
export const FIRST_CARD_Y = 100;
export const CARD_SPACING_Y = 220;
export const MEMORY_NODE_KIND = 'memoryNode';

/** The canvas scale stays within these bounds, for the user and for the first fit. */
export const MIN_SCALE = 0.5;
export const MAX_SCALE = 2;
/**
 * Lists longer than this draw only the cards in view (and their
 * connectors); at least that many cards never fit the view at the smallest
 * scale anyway.
 */
export const FULLY_DRAWN_LIMIT = 20;
/** Size assumed for a card not drawn yet; its text decides its real height. */
export const ESTIMATED_CARD_SIZE = { width: 350, height: 180 } as const;

/** The first fit leaves a tenth of the cards' extent as margin. */
const FIT_MARGIN = 1.1;

export interface CardPlacement {
  id: string;
  type: typeof MEMORY_NODE_KIND;
  position: { x: number; y: number };
  memory: Memory;
}

export interface ConnectorPlacement {
  id: string;
  source: string;
  target: string;
}

/** Space between one card's bottom and the next card's top. */
export const CARD_GAP_Y = 40;

/**
 * The y of each card when the cards are stacked by their heights (oldest at
 * the top), CARD_GAP_Y apart. With every card at the estimated height this
 * is the first placing, 220 apart.
 */
export function stackCards(heights: readonly number[]): number[] {
  const ys: number[] = [];
  let y = FIRST_CARD_Y;
  for (const height of heights) {
    ys.push(y);
    y += height + CARD_GAP_Y;
  }
  return ys;
}

/** Card i of the list (oldest first) at x = 250, y = 100 + i × 220, until measured (see stackCards). */
export function placeCards(memories: readonly Memory[]): CardPlacement[] {
  return memories.map((memory, index) => ({
    id: memory.id,
    type: MEMORY_NODE_KIND,
    position: { x: CARD_X, y: FIRST_CARD_Y + index * CARD_SPACING_Y },
    memory,
  }));
}

/** One connector between each pair of neighbours, named e{i}-{i+1}. */
export function connectNeighbours(memories: readonly Memory[]): ConnectorPlacement[] {
  const connectors: ConnectorPlacement[] = [];
  for (let index = 0; index + 1 < memories.length; index++) {
    connectors.push({
      id: `e${index}-${index + 1}`,
      source: memories[index].id,
      target: memories[index + 1].id,
    });
  }
  return connectors;
}

export interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The cards' extent from their places and the estimated card size (for lists whose cards are not all drawn). */
export function estimatedBounds(count: number): Bounds {
  return {
    x: CARD_X,
    y: FIRST_CARD_Y,
    width: ESTIMATED_CARD_SIZE.width,
    height: Math.max(count - 1, 0) * CARD_SPACING_Y + ESTIMATED_CARD_SIZE.height,
  };
}

export interface View {
  x: number;
  y: number;
  zoom: number;
}

/**
 * The view that shows all cards centred in a canvas of `width` × `height`:
 * the scale is the smaller of width / (1.1 × cards' width) and
 * height / (1.1 × cards' height), kept within 0.5 to 2.
 */
export function fitView(cards: Bounds, width: number, height: number): View {
  const scaleX = cards.width > 0 ? width / (FIT_MARGIN * cards.width) : MAX_SCALE;
  const scaleY = cards.height > 0 ? height / (FIT_MARGIN * cards.height) : MAX_SCALE;
  const zoom = Math.min(MAX_SCALE, Math.max(MIN_SCALE, Math.min(scaleX, scaleY)));
  const centreX = cards.x + cards.width / 2;
  const centreY = cards.y + cards.height / 2;
  return { x: width / 2 - centreX * zoom, y: height / 2 - centreY * zoom, zoom };
}

/**
 * Below this scale a card's 14 px text is too small to read; the first view
 * does not go below it unless the pane is narrower than a card at it.
 */
export const READABLE_SCALE = 0.8;

/**
 * The view a list opens with. When all cards fit at a readable scale, they
 * are shown whole and centred (fitView). Otherwise the column is shown at the
 * readable scale (smaller only when the pane is narrower than a card) with
 * the newest cards at the bottom of the pane; the older ones are reached by
 * scrolling up. `cards` is the cards' extent, its bottom the newest card's.
 */
export function firstView(cards: Bounds, width: number, height: number): View {
  const whole = fitView(cards, width, height);
  if (whole.zoom >= READABLE_SCALE) return whole;
  const widthScale = cards.width > 0 ? width / (FIT_MARGIN * cards.width) : MAX_SCALE;
  const zoom = Math.max(MIN_SCALE, Math.min(READABLE_SCALE, widthScale));
  const margin = ((FIT_MARGIN - 1) / 2) * cards.width * zoom;
  const centreX = cards.x + cards.width / 2;
  return { x: width / 2 - centreX * zoom, y: height - margin - (cards.y + cards.height) * zoom, zoom };
}

/** "1 memory", otherwise "N memories" (0 included). */
export function countLabel(count: number): string {
  return `${count} ${count === 1 ? 'memory' : 'memories'}`;
}

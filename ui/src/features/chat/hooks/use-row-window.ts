import { type RefObject, useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from 'react';
import type { ChatMessage } from '../../../app/screen-state';
import { anchorRow, ESTIMATED_ROW_HEIGHT, OVERSCAN_PX, rangeAt, rangeAtEnd, rowHeights, spanHeight } from '../state/row-window';

export interface RowWindow {
  /** First drawn message. */
  start: number;
  /** One past the last drawn message. */
  end: number;
  /** Heights standing in for the rows not drawn. */
  spaceAbove: number;
  spaceBelow: number;
  /** Ref callback of each drawn row: its height is measured while it is drawn. */
  observe: (element: HTMLElement | null, id: string) => void;
  /**
   * Makes the end of the list drawable. Returns true when the last rows are
   * drawn already (the caller may then scroll smoothly to the end); otherwise
   * the list jumps to its end at the next drawing and false is returned.
   */
  showEnd: () => boolean;
  /**
   * Brings row `index` into view, whatever its distance: the list jumps to
   * the row's place (measured and estimated heights above it) before the
   * next painting, a little below the top of the view.
   */
  showRow: (index: number) => void;
}

interface View {
  /** Scroll position measured from the top of the first row. */
  top: number;
  viewport: number;
  /** The list is scrolled to its end and stays there while rows grow. */
  pinned: boolean;
}

/** The list is drawn again when fewer than this many pixels of drawn rows lie beyond the view. */
const KEEP_DRAWN_PX = 300;

/** A row brought into view lies this far below the top of the view. */
const SHOWN_ROW_MARGIN_PX = 48;

/** A pinned list counts as at its end within this distance (sub-pixel scroll positions). */
const END_SLACK_PX = 2;

/**
 * Windowing of the message list. Rows are measured as they are drawn; rows
 * never drawn count with an estimated height. When a row above the one being
 * read changes height (first drawn, a grammar loaded, an image decoded), the
 * scroll position moves by the same amount, so the text in view stays put:
 * WebKit has no scroll anchoring of its own. A list opened fresh (another
 * conversation) starts at its end.
 */
export function useRowWindow(messages: readonly ChatMessage[], scrollerRef: RefObject<HTMLElement | null>): RowWindow {
  const [measured] = useState(() => new Map<string, number>());
  // Where the list is scrolled. Kept outside React's state: a scroll event
  // redraws the list only when it changes which rows are drawn, or whether
  // the list is at its end.
  const view = useRef<View>({ top: 0, viewport: 0, pinned: true });
  const [, redraw] = useReducer((count: number) => count + 1, 0);

  const ids = useMemo(() => messages.map((message) => message.id), [messages]);
  const indexById = useMemo(() => new Map(ids.map((id, index) => [id, index])), [ids]);

  // Another list (another conversation, or the first send's placeholders
  // replaced by the stored messages): start again at the end.
  const firstId = ids[0];
  const [shownFirstId, setShownFirstId] = useState(firstId);
  const jumpPending = useRef(true);
  // A row asked for by showRow, jumped to before the next painting.
  const rowPending = useRef<number | null>(null);
  if (firstId !== shownFirstId) {
    setShownFirstId(firstId);
    view.current = { ...view.current, pinned: true };
    measured.clear();
    jumpPending.current = true;
    rowPending.current = null;
  }

  const heights = rowHeights(ids, measured);
  const range = rangeFor(heights, view.current);
  const spaceAbove = spanHeight(heights, 0, range.start);
  const spaceBelow = spanHeight(heights, range.end, heights.length);

  // The observer's callback and showEnd read the latest drawing through refs.
  const latest = useRef({ ids, indexById, range });
  latest.current = { ids, indexById, range };

  // The rows begin right after the list's top padding (read once: it never changes).
  const padding = useRef<number | null>(null);
  const rowsTop = useCallback(() => {
    const scroller = scrollerRef.current;
    if (!scroller) return 0;
    padding.current ??= parseFloat(getComputedStyle(scroller).paddingTop) || 0;
    return padding.current;
  }, [scrollerRef]);

  const readView = useCallback(() => {
    const scroller = scrollerRef.current;
    if (!scroller) return;
    const before = view.current;
    const next: View = {
      top: scroller.scrollTop - rowsTop(),
      viewport: scroller.clientHeight,
      pinned: scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= END_SLACK_PX,
    };
    view.current = next;
    // Rows are added and dropped in batches: only once the drawn rows no
    // longer cover the view and a short margin is the list drawn again, with
    // the full margin. Most scrolled frames then change nothing in the page.
    const drawn = latest.current.range;
    const needed = rangeFor(rowHeights(latest.current.ids, measured), next, KEEP_DRAWN_PX);
    if (next.pinned !== before.pinned || needed.start < drawn.start || needed.end > drawn.end) redraw();
  }, [scrollerRef, rowsTop, measured]);

  const [observer] = useState(() =>
    typeof ResizeObserver === 'undefined'
      ? null
      : new ResizeObserver((entries) => {
          const scroller = scrollerRef.current;
          if (!scroller) return;
          const { ids: shownIds, indexById: shownIndex } = latest.current;
          const atEnd = view.current.pinned;
          const anchor = anchorRow(rowHeights(shownIds, measured), scroller.scrollTop - rowsTop());
          let shift = 0;
          let changed = false;
          for (const entry of entries) {
            const target = entry.target as HTMLElement;
            if (target === scroller) {
              changed = true;
              continue;
            }
            const id = target.dataset.messageId;
            if (!id || !target.isConnected) continue;
            const height = target.offsetHeight;
            const before = measured.get(id) ?? ESTIMATED_ROW_HEIGHT;
            if (measured.has(id) && before === height) continue;
            measured.set(id, height);
            changed = true;
            const index = shownIndex.get(id);
            if (index !== undefined && index < anchor) shift += height - before;
          }
          if (!changed) return;
          if (atEnd) scroller.scrollTop = scroller.scrollHeight;
          else if (shift !== 0) scroller.scrollTop += shift;
          readView();
        }),
  );

  const observedRows = useRef(new Map<string, HTMLElement>());
  const observe = useCallback(
    (element: HTMLElement | null, id: string) => {
      const previous = observedRows.current.get(id);
      if (previous && previous !== element) {
        observer?.unobserve(previous);
        observedRows.current.delete(id);
      }
      if (element && previous !== element) {
        observedRows.current.set(id, element);
        observer?.observe(element);
      }
    },
    [observer],
  );

  useEffect(() => {
    const scroller = scrollerRef.current;
    if (!scroller) return;
    observer?.observe(scroller);
    scroller.addEventListener('scroll', readView, { passive: true });
    return () => {
      scroller.removeEventListener('scroll', readView);
      observer?.unobserve(scroller);
    };
  }, [scrollerRef, observer, readView]);

  useEffect(() => () => observer?.disconnect(), [observer]);

  // A fresh list, or an end asked for that was not drawn: jump before painting.
  useLayoutEffect(() => {
    if (!jumpPending.current) return;
    const scroller = scrollerRef.current;
    if (!scroller || ids.length === 0) return;
    jumpPending.current = false;
    scroller.scrollTop = scroller.scrollHeight;
    readView();
  });

  // A row asked for: jump to its place, after any jump to the end of a fresh list.
  useLayoutEffect(() => {
    const index = rowPending.current;
    const scroller = scrollerRef.current;
    if (index === null || !scroller) return;
    rowPending.current = null;
    jumpPending.current = false;
    const shownHeights = rowHeights(latest.current.ids, measured);
    scroller.scrollTop = rowsTop() + Math.max(0, spanHeight(shownHeights, 0, index) - SHOWN_ROW_MARGIN_PX);
    readView();
  });

  const showRow = useCallback(
    (index: number) => {
      const shownHeights = rowHeights(latest.current.ids, measured);
      if (index < 0 || index >= shownHeights.length) return;
      rowPending.current = index;
      jumpPending.current = false;
      const top = Math.max(0, spanHeight(shownHeights, 0, index) - SHOWN_ROW_MARGIN_PX);
      view.current = { ...view.current, top, pinned: false };
      redraw();
    },
    [measured],
  );

  const showEnd = useCallback(() => {
    const { range: drawn, ids: shownIds } = latest.current;
    if (drawn.end >= shownIds.length) return true;
    jumpPending.current = true;
    view.current = { ...view.current, pinned: true };
    redraw();
    return false;
  }, []);

  return { start: range.start, end: range.end, spaceAbove, spaceBelow, observe, showEnd, showRow };
}

function rangeFor(heights: readonly number[], view: View, overscan = OVERSCAN_PX) {
  return view.pinned
    ? rangeAtEnd(heights, view.viewport, overscan)
    : rangeAt(heights, view.top, view.viewport, overscan);
}

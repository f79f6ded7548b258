import { ExternalLink, Pin, Search } from 'lucide-react';
import { useLayoutEffect, useMemo, useRef, useState, type UIEvent } from 'react';
import type { MemoryWithTitle } from '../../../lib/bridge';
import { useStoreValue } from '../../../lib/store';
import { cardDateTime } from '../state/card-text';
import { filterMemories, type MemoryViews } from '../state/memory-views';

/** Every row has this height, so the rows in view follow from the scroll position alone. */
export const MEMORY_ROW_HEIGHT = 84;
/** Rows drawn above and below those in view. */
const OVERSCAN = 6;

/**
 * The "Pinned" and "All" views: memories newest first with their
 * conversation's title, filtered by text. Only the rows in view are drawn,
 * so twenty thousand memories cost what twenty do.
 */
export function MemoryList({ views }: { views: MemoryViews }) {
  const view = useStoreValue(views.state, (s) => s.view);
  const list = useStoreValue(views.state, (s) => s.list);
  const filter = useStoreValue(views.state, (s) => s.filter);
  const loading = useStoreValue(views.state, (s) => s.loading);
  const error = useStoreValue(views.state, (s) => s.error);
  const shown = useMemo(() => filterMemories(list, filter), [list, filter]);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(600);
  const scroller = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const element = scroller.current;
    if (element && element.clientHeight > 0) setHeight(element.clientHeight);
  }, []);

  const onScroll = (event: UIEvent<HTMLDivElement>) => {
    setScrollTop(event.currentTarget.scrollTop);
    if (event.currentTarget.clientHeight > 0) setHeight(event.currentTarget.clientHeight);
  };
  const first = Math.max(0, Math.floor(scrollTop / MEMORY_ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(shown.length, Math.ceil((scrollTop + height) / MEMORY_ROW_HEIGHT) + OVERSCAN);

  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex items-center gap-2 border-b border-line px-3 py-2">
        <Search aria-hidden="true" className="h-3.5 w-3.5 text-subtle" />
        <input
          type="search"
          aria-label="Filter memories"
          placeholder={view === 'pinned' ? 'Filter pinned memories' : 'Filter all memories'}
          className="min-w-0 flex-1 bg-transparent text-xs text-ink placeholder:text-subtle focus:outline-none"
          value={filter}
          onChange={(event) => {
            views.setFilter(event.target.value);
            if (scroller.current) scroller.current.scrollTop = 0;
            setScrollTop(0);
          }}
        />
        <span className="shrink-0 text-[11px] text-subtle" data-testid="memory-list-count">
          {loading && list.length === 0 ? 'Loading…' : `${shown.length} of ${list.length}`}
        </span>
      </div>
      {error && (
        <p role="alert" className="px-3 py-2 text-xs text-danger-text">
          {error}
        </p>
      )}
      <div
        ref={scroller}
        className="relative min-h-0 flex-1 overflow-y-auto"
        onScroll={onScroll}
        data-testid="memory-list"
      >
        {shown.length === 0 && !loading ? (
          <p className="p-6 text-center text-sm text-subtle">
            {view === 'pinned'
              ? 'No pinned memories. Pin a memory ("Remember everywhere") to recall it in every conversation.'
              : 'No memories match.'}
          </p>
        ) : (
          <ol aria-label={view === 'pinned' ? 'Pinned memories' : 'All memories'} style={{ height: shown.length * MEMORY_ROW_HEIGHT }}>
            {shown.slice(first, last).map((memory, i) => (
              <MemoryRow key={memory.id} memory={memory} top={(first + i) * MEMORY_ROW_HEIGHT} views={views} />
            ))}
          </ol>
        )}
      </div>
    </div>
  );
}

function MemoryRow({ memory, top, views }: { memory: MemoryWithTitle; top: number; views: MemoryViews }) {
  const pinned = memory.is_pinned === true;
  const { date } = cardDateTime(memory.created_at);
  const button =
    'rounded p-1 text-subtle hover:bg-hover hover:text-ink focus-visible:outline focus-visible:outline-2 focus-visible:outline-brand';
  return (
    <li
      className="absolute left-0 right-0 border-b border-line px-3 py-2"
      style={{ top, height: MEMORY_ROW_HEIGHT }}
      data-memory-row={memory.id}
    >
      <div className="flex items-center justify-between gap-2">
        <p className="min-w-0 truncate text-[11px] text-subtle">
          <span className="font-medium text-ink">{memory.conversation_title ?? 'No conversation'}</span> · {date}
          {memory.is_active ? '' : ' · switched off'}
        </p>
        <div className="flex shrink-0 gap-0.5">
          <button
            type="button"
            className={button}
            title={pinned ? 'Stop remembering everywhere' : 'Remember everywhere'}
            aria-label={pinned ? 'Stop remembering everywhere' : 'Remember everywhere'}
            aria-pressed={pinned}
            onClick={() => void views.togglePinned(memory)}
          >
            <Pin aria-hidden="true" className={pinned ? 'h-3.5 w-3.5 text-brand' : 'h-3.5 w-3.5'} fill={pinned ? 'currentColor' : 'none'} />
          </button>
          <button
            type="button"
            className={button}
            title="Show in its conversation"
            aria-label="Show in its conversation"
            disabled={memory.conversation_id === null}
            onClick={() => views.open(memory)}
          >
            <ExternalLink aria-hidden="true" className="h-3.5 w-3.5" />
          </button>
        </div>
      </div>
      <p className="mt-0.5 line-clamp-2 text-xs leading-snug text-ink [overflow-wrap:anywhere]">{memory.content}</p>
    </li>
  );
}

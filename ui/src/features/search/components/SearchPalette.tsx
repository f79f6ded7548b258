import { Brain, MessageSquare, Search } from 'lucide-react';
import { useCallback, useEffect, useId, useRef } from 'react';
import { useChatScreen, useScreen } from '../../../app/chat-screen';
import { Dialog } from '../../../components/ui/dialog';
import type { SnippetPiece } from '../../../lib/bridge';
import { useStoreValue } from '../../../lib/store';
import { cn } from '../../../lib/utils';
import { paletteItems, type PaletteItem } from '../state/search-palette';

/** Ctrl+K (or ⌘K) anywhere on the page opens the palette, or puts the caret back in its field. */
export function useSearchShortcut(open: () => void) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 'k') {
        event.preventDefault();
        open();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);
}

export function formatHitDate(seconds: number): string {
  return new Date(seconds * 1000).toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

/**
 * The search palette: a field, and the messages and memories that match
 * what is typed, found as the user types. Arrow keys move, Enter opens,
 * Escape closes; the pointer selects and opens too. Focus stays in the field.
 */
export function SearchPalette() {
  const { search } = useChatScreen();
  const open = useScreen((s) => s.searchOpen);
  const query = useStoreValue(search.state, (s) => s.query);
  const status = useStoreValue(search.state, (s) => s.status);
  const results = useStoreValue(search.state, (s) => s.results);
  const selected = useStoreValue(search.state, (s) => s.selected);
  const error = useStoreValue(search.state, (s) => s.error);
  const answered = useStoreValue(search.state, (s) => s.answered);
  const input = useRef<HTMLInputElement>(null);
  const listId = useId();
  const items = paletteItems(results);
  // Where the pointer was last seen. The engine also reports a "move" when
  // the rows change under a pointer that stands still; only a real move
  // selects the row under it.
  const pointer = useRef<{ x: number; y: number } | null>(null);
  const pointed = (index: number, event: React.MouseEvent) => {
    const last = pointer.current;
    pointer.current = { x: event.screenX, y: event.screenY };
    if (last && (last.x !== event.screenX || last.y !== event.screenY)) search.select(index);
  };

  const openFromShortcut = useCallback(() => {
    search.open();
    input.current?.focus();
  }, [search]);
  useSearchShortcut(openFromShortcut);

  // After the dialog has focused its panel: the caret goes to the field.
  useEffect(() => {
    pointer.current = null;
    if (open) input.current?.focus();
  }, [open]);

  // The selected row stays in view while the arrows walk the list.
  useEffect(() => {
    if (selected < 0) return;
    document.getElementById(`${listId}-${selected}`)?.scrollIntoView?.({ block: 'nearest' });
  }, [selected, listId]);

  const onKeyDown = (event: React.KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      search.move(event.key === 'ArrowDown' ? 1 : -1);
    } else if (event.key === 'Enter') {
      event.preventDefault();
      search.choose();
    } else if (event.key === 'Tab') {
      // The field is the palette's only stop: the rows are reached with the arrows.
      event.preventDefault();
    }
  };

  const messageCount = results.messages.length;
  const empty = query.trim() !== '' && status === 'ready' && items.length === 0;

  return (
    <Dialog open={open} onClose={search.close} title="Search" label="Search" bare hideClose className="max-w-xl">
      <div
        className="flex min-h-0 flex-col"
        data-testid="search-palette"
        data-status={status}
        data-answered={answered === query ? 'true' : 'false'}
      >
        <div className="flex shrink-0 items-center gap-2 border-b border-line px-4 py-3">
          <Search aria-hidden="true" className="h-4 w-4 shrink-0 text-subtle" />
          <input
            ref={input}
            type="text"
            role="combobox"
            aria-expanded={items.length > 0}
            aria-controls={listId}
            aria-activedescendant={selected >= 0 ? `${listId}-${selected}` : undefined}
            aria-label="Search messages and memories"
            placeholder="Search messages and memories"
            value={query}
            maxLength={1000}
            onChange={(event) => search.type(event.target.value)}
            onKeyDown={onKeyDown}
            className="min-w-0 flex-1 bg-transparent text-sm text-ink outline-none placeholder:text-subtle"
            data-testid="search-input"
          />
          <kbd className="shrink-0 rounded border border-line px-1.5 text-[10px] text-subtle">Esc</kbd>
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto" style={{ maxHeight: 'min(60vh, 480px)' }}>
          {status === 'failed' && (
            <p role="alert" className="px-4 py-6 text-center text-sm text-danger-dark">
              Search failed: {error}
            </p>
          )}
          {empty && (
            <p className="px-4 py-6 text-center text-sm text-subtle" data-testid="search-empty">
              No results
            </p>
          )}
          {query.trim() === '' && (
            <p className="px-4 py-6 text-center text-sm text-subtle">Type to search every conversation and memory</p>
          )}
          <ul id={listId} role="listbox" aria-label="Results" className="py-1">
            {items.map((item, index) => (
              <ResultRow
                key={item.kind === 'message' ? `m-${item.hit.messageId}` : `k-${item.hit.memoryId}`}
                id={`${listId}-${index}`}
                item={item}
                heading={index === 0 ? headingOf(item) : index === messageCount ? 'Memories' : null}
                selected={index === selected}
                onPoint={(event) => pointed(index, event)}
                onChoose={() => search.choose(index)}
              />
            ))}
          </ul>
        </div>
      </div>
    </Dialog>
  );
}

function headingOf(item: PaletteItem) {
  return item.kind === 'message' ? 'Messages' : 'Memories';
}

interface ResultRowProps {
  id: string;
  item: PaletteItem;
  heading: string | null;
  selected: boolean;
  onPoint: (event: React.MouseEvent) => void;
  onChoose: () => void;
}

function ResultRow({ id, item, heading, selected, onPoint, onChoose }: ResultRowProps) {
  const title = item.hit.conversationTitle ?? 'No conversation';
  const date = formatHitDate(item.kind === 'message' ? item.hit.timestamp : item.hit.createdAt);
  const Icon = item.kind === 'message' ? MessageSquare : Brain;
  return (
    <>
      {heading && (
        <li role="presentation" className="px-4 pb-1 pt-3 text-[11px] font-semibold uppercase tracking-wide text-subtle">
          {heading}
        </li>
      )}
      <li
        id={id}
        role="option"
        aria-selected={selected}
        data-result-kind={item.kind}
        data-result-id={item.kind === 'message' ? item.hit.messageId : item.hit.memoryId}
        onMouseMove={onPoint}
        onMouseDown={(event) => event.preventDefault()}
        onClick={onChoose}
        className={cn('mx-2 flex cursor-pointer gap-3 rounded-md px-2 py-2', selected ? 'bg-brand/10' : 'hover:bg-hover')}
      >
        <Icon aria-hidden="true" className="mt-0.5 h-4 w-4 shrink-0 text-subtle" />
        <div className="min-w-0 flex-1">
          <div className="flex items-baseline justify-between gap-3">
            <span className="truncate text-xs font-medium text-ink">{title}</span>
            <span className="shrink-0 text-[11px] text-subtle">{date}</span>
          </div>
          <p className="mt-0.5 line-clamp-2 text-xs leading-relaxed text-subtle [overflow-wrap:anywhere]">
            <SnippetText pieces={item.hit.snippet} />
          </p>
        </div>
      </li>
    </>
  );
}

/** The snippet as text; matched words in <mark>. Nothing from the core is read as markup. */
export function SnippetText({ pieces }: { pieces: SnippetPiece[] }) {
  return (
    <>
      {pieces.map((piece, index) =>
        piece.marked ? (
          <mark key={index} className="rounded-sm bg-mark px-0.5 text-ink">
            {piece.text}
          </mark>
        ) : (
          <span key={index}>{piece.text}</span>
        ),
      )}
    </>
  );
}

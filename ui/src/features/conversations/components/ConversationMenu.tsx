import { Pencil, Plus, X } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type KeyboardEvent } from 'react';
import type { Conversation } from '../../../lib/bridge';
import { matchesTitleFilter } from '../state/title-filter';
import { RenameField } from './RenameField';

interface ConversationMenuProps {
  conversations: Conversation[];
  currentId: string | null;
  onChoose: (id: string) => void;
  onNew: () => void;
  onDelete: (id: string) => void;
  onClose: () => void;
  /** The conversation whose name is being edited, if any. */
  renamingId: string | null;
  /** Starts editing a row's name (null: stop editing). */
  onStartRename: (id: string | null) => void;
  /** Stores a new name; rejects with the reason it was refused. */
  onRename: (id: string, name: string) => Promise<unknown>;
  /** Opens the current conversation's own instructions (absent: no current conversation). */
  onInstructions?: () => void;
}

/**
 * Moves the focus between the menu's controls with the arrow keys (Home and
 * End to the ends); Escape closes the menu; F2 edits the focused row's name.
 */
function menuKeys(event: KeyboardEvent<HTMLDivElement>, onClose: () => void, onRename: (id: string) => void) {
  if (event.key === 'Escape') {
    event.stopPropagation();
    onClose();
    return;
  }
  const moves: Record<string, number> = { ArrowDown: 1, ArrowUp: -1 };
  // F2 on a row edits its name.
  if (event.key === 'F2') {
    const row = (event.target as HTMLElement).closest<HTMLElement>('[data-conversation-id]');
    if (row?.dataset.conversationId) {
      event.preventDefault();
      onRename(row.dataset.conversationId);
    }
    return;
  }
  // In the title filter, Home and End move the caret.
  const inField = event.target instanceof HTMLInputElement;
  if (!(event.key in moves) && (inField || (event.key !== 'Home' && event.key !== 'End'))) return;
  const rows = [...event.currentTarget.querySelectorAll<HTMLElement>('[data-menu-item]')];
  if (rows.length === 0) return;
  event.preventDefault();
  const at = rows.indexOf(document.activeElement as HTMLElement);
  let next: number;
  if (event.key === 'Home') next = 0;
  else if (event.key === 'End') next = rows.length - 1;
  else if (at < 0) next = moves[event.key] > 0 ? 0 : rows.length - 1;
  else next = (at + moves[event.key] + rows.length) % rows.length;
  rows[next].focus();
}

/**
 * The drop-down below the title pill: all conversations, a "+" to start one,
 * and per row a pencil to rename it in place (shown on hover and keyboard
 * focus) and a "✕" to delete it.
 */
export function ConversationMenu({
  conversations,
  currentId,
  onChoose,
  onNew,
  onDelete,
  onClose,
  renamingId,
  onStartRename,
  onRename,
  onInstructions,
}: ConversationMenuProps) {
  const panel = useRef<HTMLDivElement>(null);
  // Opened from the keyboard or the mouse, the focus goes to the title
  // filter, so typing narrows the list at once and the arrow keys go on into
  // it; with no conversations, to the "+". Opened to rename (F2), the name
  // field has taken the focus already.
  useEffect(() => {
    if (panel.current?.querySelector('[data-testid="rename-field"]')) return;
    const field = panel.current?.querySelector<HTMLElement>('[data-testid="conversation-filter"]');
    (field ?? panel.current?.querySelector<HTMLElement>('button[aria-label="New conversation"]'))?.focus();
  }, []);
  // Placed against the window, below the title pill: the header clips what
  // overflows it (it hides overflow so that its buttons never spill), which
  // would cut an absolutely placed menu off.
  const [place, setPlace] = useState<CSSProperties>({ top: 0, left: 0 });
  useLayoutEffect(() => {
    const anchor = panel.current?.parentElement?.getBoundingClientRect();
    if (anchor) setPlace({ top: anchor.bottom + 8, left: anchor.left });
  }, []);
  const [filter, setFilter] = useState('');
  const shown = conversations.filter((conversation) => matchesTitleFilter(conversation.title, filter));
  return (
    <>
      {/* Catches clicks beside the menu. */}
      <div className="fixed inset-0 z-menu" data-testid="conversation-menu-backdrop" onClick={onClose} />
      <div
        ref={panel}
        role="dialog"
        aria-label="Conversation menu"
        onKeyDown={(event) => menuKeys(event, onClose, onStartRename)}
        style={place}
        className="fixed z-menu flex max-h-[min(500px,calc(100vh-6rem))] w-80 max-w-[calc(100vw-2rem)] flex-col overflow-hidden rounded-lg border border-line bg-panel shadow-xl"
      >
        <div className="flex items-center justify-between border-b border-line px-3 py-2">
          <span className="text-xs text-subtle">Conversations</span>
          <button
            type="button"
            aria-label="New conversation"
            title="New conversation"
            onClick={onNew}
            className="flex h-6 items-center rounded-md border border-line px-2 text-subtle transition-colors hover:border-brand hover:bg-brand hover:text-on-brand focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
          >
            <Plus className="h-3.5 w-3.5" />
          </button>
        </div>
        {conversations.length > 0 && (
          <div className="border-b border-line px-3 py-2">
            <input
              type="search"
              aria-label="Filter conversations by title"
              placeholder="Filter by title"
              value={filter}
              maxLength={200}
              onChange={(event) => setFilter(event.target.value)}
              className="w-full rounded-md border border-line bg-panel px-2 py-1 text-xs text-ink outline-none placeholder:text-subtle focus-visible:border-brand"
              data-testid="conversation-filter"
            />
          </div>
        )}
        {conversations.length > 0 && shown.length === 0 && (
          <p className="px-3 py-4 text-center text-xs text-subtle">No conversation title matches</p>
        )}
        {conversations.length === 0 ? (
          <div className="px-3 py-6 text-center">
            <p className="text-sm text-subtle">No conversations yet</p>
            <p className="mt-1 text-xs text-faint">Create one to get started</p>
          </div>
        ) : (
          <ul aria-label="Conversations" className="overflow-y-auto py-1">
            {shown.map((conversation) => {
              const isCurrent = conversation.id === currentId;
              return (
                <li
                  key={conversation.id}
                  aria-current={isCurrent ? 'true' : undefined}
                  data-conversation-id={conversation.id}
                  className={`group flex items-center gap-2 px-3 py-1 text-xs ${
                    isCurrent ? 'bg-surface font-medium text-ink' : 'text-subtle hover:bg-hover'
                  }`}
                >
                  {renamingId === conversation.id ? (
                    <RenameField
                      initial={conversation.title}
                      onSave={(name) => onRename(conversation.id, name)}
                      onDone={() => {
                        onStartRename(null);
                        // Back to the row, once it is drawn again.
                        requestAnimationFrame(() =>
                          panel.current
                            ?.querySelector<HTMLElement>(`[data-conversation-id="${CSS.escape(conversation.id)}"] [data-menu-item]`)
                            ?.focus(),
                        );
                      }}
                    />
                  ) : (
                    <>
                      <button
                        type="button"
                        data-menu-item
                        title={conversation.title}
                        onClick={() => onChoose(conversation.id)}
                        className="min-w-0 flex-1 truncate rounded py-1 text-left focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
                      >
                        {conversation.title}
                      </button>
                      <button
                        type="button"
                        title="Rename (F2)"
                        aria-label={`Rename ${conversation.title}`}
                        onClick={(event) => {
                          event.stopPropagation();
                          onStartRename(conversation.id);
                        }}
                        data-testid="rename-conversation"
                        className="flex h-7 w-7 shrink-0 items-center justify-center rounded-md text-faint opacity-0 transition-colors hover:bg-line hover:text-ink focus-visible:opacity-100 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring group-focus-within:opacity-100 group-hover:opacity-100"
                      >
                        <Pencil aria-hidden="true" className="h-3.5 w-3.5" />
                      </button>
                      <button
                        type="button"
                        title="Delete"
                        aria-label={`Delete ${conversation.title}`}
                        onClick={(event) => {
                          event.stopPropagation();
                          onDelete(conversation.id);
                        }}
                        className="flex h-7 w-7 shrink-0 items-center justify-center rounded-md text-faint transition-colors hover:bg-line hover:text-ink focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
                      >
                        <X aria-hidden="true" className="h-3.5 w-3.5" />
                      </button>
                    </>
                  )}
                </li>
              );
            })}
          </ul>
        )}
        {onInstructions && (
          <div className="border-t border-line px-3 py-2">
            <button
              type="button"
              data-menu-item
              onClick={onInstructions}
              className="w-full rounded py-1 text-left text-xs text-subtle hover:text-ink focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
              data-testid="conversation-instructions-item"
            >
              Instructions for this conversation…
            </button>
          </div>
        )}
      </div>
    </>
  );
}

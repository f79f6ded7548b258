import {
  Calendar,
  Check,
  ChevronDown,
  ChevronUp,
  MessageSquareQuote,
  Pen,
  Pin,
  Power,
  PowerOff,
  Trash2,
  X,
} from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import type { Memory } from '../../../lib/bridge';
import { useStoreValue } from '../../../lib/store';
import { cn } from '../../../lib/utils';
import { MarkdownContent } from '../../markdown';
import { cardBody, cardDateTime } from '../state/card-text';
import type { MemoryPane } from '../state/memory-pane';
import { ReviewActions } from './ReviewActions';

export const MEMORY_ICON_URL = '/icons/memory-icon.png';

export const BLANK_MEMORY_NOTE = 'A memory cannot be empty: write its text, or cancel and delete the memory instead.';

/**
 * One memory: read it, switch it off and on, edit it, delete it. Its state
 * (an open edit, the typed text, busy, expanded) lives in the pane so that
 * it outlives reloads while the memory stays in the list.
 */
export function MemoryCard({ memory, pane }: { memory: Memory; pane: MemoryPane }) {
  const card = useStoreValue(pane.state, (s) => s.cards[memory.id]);
  if (!card) return null;
  const { editing, editText, busy, expanded } = card;
  const blank = editing && editText.trim() === '';
  const active = memory.is_active;
  const { date, time } = cardDateTime(memory.created_at);

  return (
    // One width whatever the text or the edit box, so that the connectors stay straight.
    <div className="group relative w-[350px]" data-memory-card={memory.id}>
      {/* Not laid out at all unless hovered: a blur on every card of a long chain costs every frame. */}
      <div
        aria-hidden="true"
        className="pointer-events-none absolute -inset-1 hidden rounded-2xl bg-brand/20 blur-md group-hover:block"
      />
      <article
        aria-label={active ? 'Memory' : 'Memory (Inactive)'}
        data-active={active}
        className={cn(
          'relative rounded-xl border-2 p-4 shadow-md transition-[border-color,background-color,box-shadow] group-hover:shadow-lg',
          // An inactive card is told by its border, label and icon, not by fading its text.
          active ? 'border-brand/40 bg-hover group-hover:border-brand/60 group-hover:bg-panel' : 'border-line bg-surface',
        )}
      >
        <header className="mb-3 flex items-start justify-between gap-3">
          <div className="flex min-w-0 items-center gap-2">
            <div
              className={cn(
                'flex h-8 w-8 shrink-0 items-center justify-center rounded-lg',
                active ? 'bg-brand/10' : 'bg-surface',
              )}
            >
              <MemoryIcon active={active} />
            </div>
            <div className="min-w-0">
              <p className={cn('text-xs font-medium', active ? 'text-brand' : 'text-faint')}>
                {active ? 'Memory' : 'Memory (Inactive)'}
              </p>
              <p className="flex items-center gap-1 text-xs text-faint">
                <Calendar aria-hidden="true" className="h-3 w-3" />
                <span data-testid="memory-date">{date}</span>
                <span aria-hidden="true">•</span>
                <span data-testid="memory-time">{time}</span>
              </p>
            </div>
          </div>
          <div className="flex shrink-0 gap-1 opacity-0 transition-opacity focus-within:opacity-100 group-hover:opacity-100">
            {editing ? (
              <>
                <CardButton
                  label="Save"
                  disabled={busy || blank}
                  onClick={() => void pane.saveEdit(memory.id)}
                  className="text-brand-light hover:bg-brand-light/10"
                >
                  <Check className="h-3.5 w-3.5" />
                </CardButton>
                <CardButton
                  label="Cancel"
                  disabled={busy}
                  onClick={() => pane.cancelEditing(memory.id)}
                  className="text-danger-light hover:bg-danger-light/10"
                >
                  <X className="h-3.5 w-3.5" />
                </CardButton>
              </>
            ) : (
              <>
                {memory.last_message_index !== null && (
                  <CardButton
                    label="Where was this said?"
                    disabled={busy}
                    onClick={() => void pane.showSource(memory.id)}
                    className="text-subtle hover:bg-surface"
                  >
                    <MessageSquareQuote className="h-3.5 w-3.5" />
                  </CardButton>
                )}
                <CardButton
                  label={active ? 'Deactivate' : 'Activate'}
                  disabled={busy}
                  onClick={() => void pane.toggleActive(memory.id)}
                  className={
                    active
                      ? 'text-memory-deactivate hover:bg-memory-deactivate/10'
                      : 'text-brand-light hover:bg-brand-light/10'
                  }
                >
                  {active ? <PowerOff className="h-3.5 w-3.5" /> : <Power className="h-3.5 w-3.5" />}
                </CardButton>
                <CardButton
                  label="Edit"
                  disabled={busy}
                  onClick={() => pane.startEditing(memory.id)}
                  className="text-memory-edit hover:bg-memory-edit/10"
                >
                  <Pen className="h-3.5 w-3.5" />
                </CardButton>
                <CardButton
                  label="Delete"
                  disabled={busy}
                  onClick={() => void pane.remove(memory.id)}
                  className="text-danger-light hover:bg-danger-light/10"
                >
                  <Trash2 className="h-3.5 w-3.5" />
                </CardButton>
              </>
            )}
          </div>
        </header>

        <ReviewActions memory={memory} pane={pane} />
        {editing ? (
          <>
            <EditArea
              value={editText}
              disabled={busy}
              blank={blank}
              onChange={(text) => pane.setEditText(memory.id, text)}
            />
            {blank && (
              <p id={`memory-blank-${memory.id}`} role="status" className="mt-1 text-xs text-danger-light">
                {BLANK_MEMORY_NOTE}
              </p>
            )}
          </>
        ) : (
          <ReadingBody
            content={memory.content}
            expanded={expanded}
            onFlip={() => pane.flipExpanded(memory.id)}
          />
        )}

        <footer className="mt-3 flex items-center justify-between gap-2 border-t border-memory-rule pt-3">
          <p className="flex items-center gap-2 text-xs text-subtle">
            <span aria-hidden="true" className={cn('h-1.5 w-1.5 rounded-full', active ? 'bg-brand' : 'bg-subtle')} />
            {active ? 'Active - Used in RAG' : 'Inactive - Not used'}
            {memory.is_pinned ? ' · Remembered everywhere' : ''}
          </p>
          {/* Icon only, named by its label: recalled in every conversation, or only in its own. */}
          <button
            type="button"
            title={memory.is_pinned ? 'Stop remembering everywhere' : 'Remember everywhere'}
            aria-label={memory.is_pinned ? 'Stop remembering everywhere' : 'Remember everywhere'}
            aria-pressed={memory.is_pinned === true}
            disabled={busy}
            onClick={() => void pane.togglePinned(memory.id)}
            className="nodrag rounded-lg p-1 text-subtle hover:bg-surface hover:text-brand focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50"
            data-testid="memory-pin"
          >
            <Pin className={memory.is_pinned ? 'h-3.5 w-3.5 text-brand' : 'h-3.5 w-3.5'} fill={memory.is_pinned ? 'currentColor' : 'none'} />
          </button>
        </footer>
      </article>
    </div>
  );
}

function CardButton({
  label,
  disabled,
  onClick,
  className,
  children,
}: {
  label: string;
  disabled: boolean;
  onClick: () => void;
  className: string;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      disabled={disabled}
      onClick={onClick}
      className={cn(
        'nodrag rounded-lg p-1.5 transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:cursor-not-allowed disabled:opacity-50',
        className,
      )}
    >
      {children}
    </button>
  );
}

function ReadingBody({ content, expanded, onFlip }: { content: string; expanded: boolean; onFlip: () => void }) {
  const body = cardBody(content, expanded);
  return (
    <div>
      <div className="text-sm leading-relaxed text-ink" data-testid="memory-body">
        <MarkdownContent content={body.text} />
      </div>
      {body.cut && (
        <button
          type="button"
          aria-expanded={expanded}
          onClick={onFlip}
          className="nodrag mt-2 flex items-center gap-1 text-xs text-brand transition-colors hover:text-brand-light focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
        >
          {expanded ? (
            <>
              <ChevronUp aria-hidden="true" className="h-3 w-3" />
              Show less
            </>
          ) : (
            <>
              <ChevronDown aria-hidden="true" className="h-3 w-3" />
              Show more
            </>
          )}
        </button>
      )}
    </div>
  );
}

function EditArea({
  value,
  disabled,
  blank,
  onChange,
}: {
  value: string;
  disabled: boolean;
  blank: boolean;
  onChange: (text: string) => void;
}) {
  const ref = useRef<HTMLTextAreaElement>(null);
  // Focused when the edit opens, not when a reload redraws an open edit.
  useEffect(() => {
    ref.current?.focus({ preventScroll: true });
  }, []);
  // The box grows with its text (the card grows, the cards below move down).
  useLayoutEffect(() => {
    const area = ref.current;
    if (!area) return;
    area.style.height = 'auto';
    area.style.height = `${Math.max(area.scrollHeight + 2, 80)}px`;
  }, [value]);
  return (
    <textarea
      ref={ref}
      aria-label="Memory text"
      aria-invalid={blank}
      value={value}
      disabled={disabled}
      onChange={(event) => onChange(event.target.value)}
      className="nodrag nowheel nopan min-h-[80px] w-full resize-none overflow-hidden rounded-lg border border-line bg-panel p-2 text-sm text-ink focus:border-brand focus:outline-none focus:ring-2 focus:ring-brand/20 disabled:opacity-60"
    />
  );
}

/** The memory icon; a drawn outline stands in when the image cannot be loaded. */
function MemoryIcon({ active }: { active: boolean }) {
  const [failed, setFailed] = useState(false);
  if (failed) {
    return (
      <svg
        data-testid="memory-icon-fallback"
        aria-label="Memory"
        role="img"
        viewBox="0 0 24 24"
        width="18"
        height="18"
        fill="none"
        stroke="currentColor"
        strokeWidth="2.5"
        strokeLinecap="round"
        strokeLinejoin="round"
        className={active ? 'text-brand' : 'text-faint'}
      >
        <rect x="5" y="5" width="14" height="14" rx="3" />
        <path d="M9 2v3M15 2v3M9 19v3M15 19v3M2 9h3M2 15h3M19 9h3M19 15h3" />
        <circle cx="12" cy="12" r="2" />
      </svg>
    );
  }
  return <img src={MEMORY_ICON_URL} alt="Memory" className="h-5 w-5" onError={() => setFailed(true)} />;
}

import { Plus } from 'lucide-react';
import { useState } from 'react';
import type { Conversation } from '../../../lib/bridge';
import { matchesTitleFilter } from '../state/title-filter';

interface ConversationMenuProps {
  conversations: Conversation[];
  currentId: string | null;
  onChoose: (id: string) => void;
  onNew: () => void;
  onDelete: (id: string) => void;
  onClose: () => void;
}

/** The drop-down below the title pill: all conversations, a "+" to start one, a "✕" per row to delete. */
export function ConversationMenu({
  conversations,
  currentId,
  onChoose,
  onNew,
  onDelete,
  onClose,
}: ConversationMenuProps) {
  const [filter, setFilter] = useState('');
  const shown = conversations.filter((conversation) => matchesTitleFilter(conversation.title, filter));
  return (
    <>
      {/* Catches clicks beside the menu. */}
      <div className="fixed inset-0 z-menu" data-testid="conversation-menu-backdrop" onClick={onClose} />
      <div
        role="dialog"
        aria-label="Conversation menu"
        className="absolute left-0 top-full z-menu mt-2 flex max-h-[500px] w-80 flex-col overflow-hidden rounded-lg border border-line bg-white shadow-xl"
      >
        <div className="flex items-center justify-between border-b border-line px-3 py-2">
          <span className="text-xs text-subtle">Conversations</span>
          <button
            type="button"
            aria-label="New conversation"
            title="New conversation"
            onClick={onNew}
            className="flex h-6 items-center rounded-md border border-line px-2 text-subtle transition-colors hover:border-brand hover:bg-brand hover:text-white focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
          >
            <Plus className="h-3.5 w-3.5" />
          </button>
        </div>
        {conversations.length > 0 && (
          <div className="border-b border-line px-3 py-2">
            <input
              type="search"
              autoFocus
              aria-label="Filter conversations by title"
              placeholder="Filter by title"
              value={filter}
              maxLength={200}
              onChange={(event) => setFilter(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === 'Escape') onClose();
              }}
              className="w-full rounded-md border border-line bg-white px-2 py-1 text-xs text-ink outline-none placeholder:text-subtle focus-visible:border-brand"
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
                  className={`group flex items-center gap-2 px-3 py-2 text-xs ${
                    isCurrent ? 'bg-surface font-medium text-ink' : 'text-subtle hover:bg-hover'
                  }`}
                >
                  <button
                    type="button"
                    onClick={() => onChoose(conversation.id)}
                    className="min-w-0 flex-1 truncate text-left focus-visible:outline-none focus-visible:underline"
                  >
                    {conversation.title}
                  </button>
                  <button
                    type="button"
                    title="Delete"
                    aria-label={`Delete ${conversation.title}`}
                    onClick={(event) => {
                      event.stopPropagation();
                      onDelete(conversation.id);
                    }}
                    className="text-[10px] text-faint opacity-0 transition-opacity hover:text-ink focus-visible:opacity-100 group-hover:opacity-100 focus-visible:outline-none focus-visible:ring-1 focus-visible:ring-ring"
                  >
                    ✕
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </>
  );
}

import { ChevronDown } from 'lucide-react';
import { useRef } from 'react';
import { useChatScreen, useScreen } from '../../../app/chat-screen';
import { conversationTitle, useConversationList } from '../state/conversation-store';
import { instructionsOf } from '../../instructions';
import { ConversationMenu } from './ConversationMenu';

/** The header's title pill and the conversation menu that opens below it. */
export function ConversationSwitcher() {
  const chat = useChatScreen();
  const { screen, conversations, navigation } = chat;
  const list = useConversationList(conversations);
  const currentId = useScreen((s) => s.currentConversationId);
  const menuOpen = useScreen((s) => s.conversationMenuOpen);
  const renamingId = useScreen((s) => s.renamingConversationId);
  const pill = useRef<HTMLButtonElement>(null);
  const closeMenu = () => {
    screen.set({ conversationMenuOpen: false, renamingConversationId: null });
    pill.current?.focus();
  };

  return (
    <div
      className="relative min-w-0"
      onKeyDown={(event) => {
        if (event.key === 'Escape' && menuOpen) screen.set({ conversationMenuOpen: false, renamingConversationId: null });
      }}
    >
      <button
        ref={pill}
        type="button"
        aria-haspopup="dialog"
        aria-expanded={menuOpen}
        onClick={() => screen.set((s) => ({ conversationMenuOpen: !s.conversationMenuOpen, renamingConversationId: null }))}
        title={conversationTitle(list, currentId)}
        className="flex max-w-full items-center gap-2 rounded-full border border-line bg-surface px-4 py-1.5 shadow-sm transition-colors hover:border-brand/30 hover:bg-line focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
      >
        <span className="min-w-0 max-w-[200px] truncate text-sm font-medium text-ink" data-testid="conversation-title">
          {conversationTitle(list, currentId)}
        </span>
        <ChevronDown
          aria-hidden="true"
          className={`h-4 w-4 shrink-0 text-subtle transition-transform ${menuOpen ? 'rotate-180' : ''}`}
        />
      </button>
      {menuOpen && (
        <ConversationMenu
          conversations={list}
          currentId={currentId}
          onChoose={navigation.choose}
          onNew={() => void navigation.startNew()}
          onDelete={(id) => void navigation.remove(id)}
          onClose={closeMenu}
          renamingId={renamingId}
          onStartRename={(id) => screen.set({ renamingConversationId: id })}
          onRename={(id, name) => conversations.renameConversation(id, name)}
          onInstructions={
            currentId
              ? () => {
                  screen.set({ conversationMenuOpen: false, renamingConversationId: null });
                  void instructionsOf(chat).openFor(currentId);
                }
              : undefined
          }
        />
      )}
    </div>
  );
}

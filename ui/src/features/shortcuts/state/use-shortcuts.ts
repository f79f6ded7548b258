import { useEffect } from 'react';
import type { ChatScreen } from '../../../app/chat-screen';
import { shownContent } from '../../../app/screen-state';
import { copyToClipboard, errorText } from '../../../lib/bridge';
import { isTextEntry, shortcutFor, type ShortcutAction } from './shortcuts';

export const NO_REPLY_TO_COPY = 'There is no reply to copy yet';
export const LAST_REPLY_COPIED = 'Copied the last reply';

/** The newest assistant reply as it shows now (a streaming one: its text so far), or null. */
export function lastReplyText(chat: ChatScreen): string | null {
  const state = chat.screen.get();
  for (let i = state.messages.length - 1; i >= 0; i--) {
    const message = state.messages[i];
    if (message.role === 'assistant') return shownContent(state, message);
  }
  return null;
}

/** Does what a shortcut asks on the chat screen. */
export async function runShortcut(chat: ChatScreen, action: ShortcutAction): Promise<void> {
  const { screen } = chat;
  switch (action) {
    case 'new-conversation':
      await chat.navigation.startNew();
      return;
    case 'settings':
      chat.openSettings('preferences');
      return;
    case 'stop-reply':
      screen.get().stopStreaming?.();
      return;
    case 'rename-conversation': {
      const id = screen.get().currentConversationId;
      if (id !== null && chat.conversations.conversations().some((c) => c.id === id)) {
        screen.set({ conversationMenuOpen: true, renamingConversationId: id });
      }
      return;
    }
    case 'copy-last-reply': {
      const text = lastReplyText(chat);
      if (text === null || text === '') {
        chat.notices.showError(NO_REPLY_TO_COPY);
        return;
      }
      try {
        await copyToClipboard(text);
        chat.notices.showSuccess(LAST_REPLY_COPIED);
      } catch (failure) {
        chat.notices.showError(`Could not copy the reply: ${errorText(failure)}`);
      }
      return;
    }
    case 'show-shortcuts':
      screen.set((s) => ({ shortcutsOpen: !s.shortcutsOpen }));
      return;
    case 'search':
      chat.search.open();
      return;
  }
}

/**
 * The page's keyboard shortcuts (see SHORTCUTS). Heard in the capture phase,
 * before any control acts on the key, so that whether a dialog or the
 * conversation menu holds the focus is seen as it was when the key was
 * pressed; keys pressed inside one are left to it.
 */
export function useShortcuts(chat: ChatScreen) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || event.isComposing) return;
      const state = chat.screen.get();
      const target = event.target instanceof Element ? event.target : null;
      const dialogOpen =
        state.settingsOpen ||
        state.usageOpen ||
        state.supportOpen ||
        state.deleteRequest !== null ||
        state.searchOpen ||
        state.shortcutsOpen ||
        document.querySelector('[aria-modal="true"]') !== null ||
        target?.closest('[role="dialog"]') != null;
      const onlySheet =
        state.shortcutsOpen &&
        !(state.settingsOpen || state.usageOpen || state.supportOpen || state.deleteRequest !== null || state.searchOpen);
      const action = shortcutFor(event, {
        dialogOpen,
        sheetOpen: onlySheet,
        typingInField: isTextEntry(event.target),
        isStreaming: state.isStreaming,
      });
      if (action === null) return;
      event.preventDefault();
      event.stopPropagation();
      void runShortcut(chat, action);
    };
    window.addEventListener('keydown', onKey, { capture: true });
    return () => window.removeEventListener('keydown', onKey, { capture: true });
  }, [chat]);
}

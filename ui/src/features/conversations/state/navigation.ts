import type { Notices } from '../../../app/notices';
import type { ScreenStore } from '../../../app/screen-state';
import { NEW_CONVERSATION_TITLE, type ConversationStore } from './conversation-store';
import { loadConversationMessages } from './load-messages';

export const LOAD_FAILED = 'Failed to load conversation';
export const DELETE_CONFIRMATION = 'Delete this conversation? This cannot be undone.';

/** Moving between conversations: start, load, choose, create, delete. */
export interface Navigation {
  /** Loads the list; the most recently updated conversation becomes current and is loaded. */
  start(): Promise<void>;
  /**
   * Loads a conversation whole into `messages`. The result is dropped when the
   * conversation is no longer current or a newer load has been started.
   */
  loadConversation(id: string): Promise<void>;
  /**
   * Makes a conversation current (or none). With `load`, it is loaded; a send
   * that has just created its conversation passes `load: false` because it
   * fills the message list itself.
   */
  select(id: string | null, options?: { load?: boolean }): void;
  /** A click on a menu row: closes the menu; a different conversation becomes current, emptied, and loads. */
  choose(id: string): void;
  /** The menu's "+". */
  startNew(): Promise<void>;
  /** A row's "✕": asks first; a deleted current conversation hands over to the first one left. */
  remove(id: string): Promise<void>;
  /** Reloads the list after a successful send, so new titles and order show. */
  refreshList(): Promise<void>;
  dispose(): void;
}

export interface NavigationDeps {
  screen: ScreenStore;
  conversations: ConversationStore;
  notices: Notices;
  /** The shell's modal confirmation dialog. */
  confirm?: (text: string) => boolean;
}

export function createNavigation({
  screen,
  conversations,
  notices,
  confirm = (text) => window.confirm(text),
}: NavigationDeps): Navigation {
  let loadGeneration = 0;

  const loadConversation = async (id: string) => {
    const generation = ++loadGeneration;
    const stillWanted = () => generation === loadGeneration && screen.get().currentConversationId === id;
    try {
      const loaded = await loadConversationMessages(id);
      if (stillWanted()) screen.set({ messages: loaded });
    } catch (failure) {
      console.error('Failed to load messages:', failure);
      if (stillWanted()) notices.showError(LOAD_FAILED);
    }
  };

  const select = (id: string | null, { load = true }: { load?: boolean } = {}) => {
    // A load still in flight belongs to an earlier choice. This matters for a
    // conversation a send has just created: the list change made it current
    // and started a load, which must not replace the send's placeholders.
    loadGeneration++;
    screen.set({ currentConversationId: id });
    if (id !== null && load) void loadConversation(id);
  };

  // With nothing current, the most recently updated conversation becomes current.
  const followFirst = () => {
    const first = conversations.conversations()[0];
    if (screen.get().currentConversationId === null && first) select(first.id);
  };
  const stopFollowing = conversations.list.subscribe(followFirst);

  return {
    async start() {
      await conversations.loadConversations();
      followFirst();
    },
    loadConversation,
    select,
    choose(id) {
      screen.set({ conversationMenuOpen: false });
      if (id === screen.get().currentConversationId) return;
      screen.set({ messages: [] });
      select(id);
    },
    async startNew() {
      screen.set({ conversationMenuOpen: false });
      try {
        const created = await conversations.createConversation(NEW_CONVERSATION_TITLE);
        screen.set({ messages: [] });
        select(created.id, { load: false });
        notices.clearError();
      } catch (failure) {
        notices.showError(failure instanceof Error ? failure.message : String(failure));
      }
    },
    async remove(id) {
      if (!confirm(DELETE_CONFIRMATION)) return;
      try {
        await conversations.deleteConversation(id);
      } catch (failure) {
        notices.showError(failure instanceof Error ? failure.message : String(failure));
        return;
      }
      if (screen.get().currentConversationId === id) {
        screen.set({ messages: [] });
        select(null);
        followFirst();
      }
    },
    refreshList: () => conversations.loadConversations(),
    dispose: stopFollowing,
  };
}

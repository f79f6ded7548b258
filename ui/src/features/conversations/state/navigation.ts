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
  /** The answer to the delete confirmation dialog (true: delete). */
  answerDelete(yes: boolean): void;
  /** Reloads the list after a successful send, so new titles and order show. */
  refreshList(): Promise<void>;
  dispose(): void;
}

export interface NavigationDeps {
  screen: ScreenStore;
  conversations: ConversationStore;
  notices: Notices;
  /**
   * Asks whether to delete; by default the app's own confirmation dialog
   * (`deleteRequest` in the screen state, answered with `answerDelete`).
   */
  confirm?: (text: string, title: string) => boolean | Promise<boolean>;
}

export function createNavigation({
  screen,
  conversations,
  notices,
  confirm,
}: NavigationDeps): Navigation {
  let loadGeneration = 0;

  // The open confirmation's answer; a second request answers the first "no".
  let pendingAnswer: ((yes: boolean) => void) | null = null;
  const answerDelete = (yes: boolean) => {
    const answer = pendingAnswer;
    pendingAnswer = null;
    screen.set({ deleteRequest: null });
    answer?.(yes);
  };
  const askInDialog = (id: string, title: string) =>
    new Promise<boolean>((resolve) => {
      pendingAnswer?.(false);
      pendingAnswer = resolve;
      screen.set({ deleteRequest: { id, title } });
    });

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
        // A new conversation starts with the stored default model.
        screen.set((s) => ({ messages: [], selectedModel: s.defaultModel }));
        select(created.id, { load: false });
        notices.clearError();
      } catch (failure) {
        notices.showError(failure instanceof Error ? failure.message : String(failure));
      }
    },
    async remove(id) {
      const title = conversations.conversations().find((c) => c.id === id)?.title ?? '';
      const yes = confirm ? await confirm(DELETE_CONFIRMATION, title) : await askInDialog(id, title);
      if (!yes) return;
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
    answerDelete,
    refreshList: () => conversations.loadConversations(),
    dispose() {
      stopFollowing();
      answerDelete(false);
    },
  };
}

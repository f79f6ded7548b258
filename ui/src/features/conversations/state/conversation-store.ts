import * as bridge from '../../../lib/bridge';
import type { Conversation } from '../../../lib/bridge';
import { createStore, useStoreValue, type Store } from '../../../lib/store';
import { checkConversationName } from './conversation-name';

export const CREATE_FAILED = 'Failed to create conversation';
export const DELETE_FAILED = 'Failed to delete conversation';
export const NEW_CONVERSATION_TITLE = 'New Conversation';

/**
 * The chat screen's conversation list. Results are applied in the order
 * they arrive, so when a reload and a create or delete overlap, whichever
 * completes last decides the list.
 */
export interface ConversationStore {
  /** In the order the core lists them (most recently updated first), changed locally by create and delete. */
  readonly list: Store<{ conversations: Conversation[] }>;
  conversations(): Conversation[];
  /** Replaces the list with a fresh one from the core; on failure the list stays as it was. */
  loadConversations(): Promise<void>;
  /** Creates a conversation, puts it first and returns it; rejects with "Failed to create conversation". */
  createConversation(title: string): Promise<Conversation>;
  /**
   * Gives a conversation the user's own name; it keeps its place in the
   * list. Rejects with an Error saying why (a blank or too long name is
   * refused before anything is sent; otherwise the core's text).
   */
  renameConversation(id: string, title: string): Promise<Conversation>;
  /** Deletes a conversation and drops it from the list; rejects with "Failed to delete conversation". */
  deleteConversation(id: string): Promise<void>;
}

export function createConversationStore(): ConversationStore {
  const list = createStore<{ conversations: Conversation[] }>({ conversations: [] });
  return {
    list,
    conversations: () => list.get().conversations,
    async loadConversations() {
      try {
        const fresh = await bridge.getConversations();
        list.set({ conversations: Array.isArray(fresh) ? fresh : [] });
      } catch (failure) {
        console.error('Failed to load conversations:', failure);
      }
    },
    async createConversation(title) {
      let created: Conversation;
      try {
        created = await bridge.createConversation(title);
      } catch (failure) {
        console.error('Failed to create conversation:', failure);
        throw new Error(CREATE_FAILED);
      }
      list.set(({ conversations }) => ({
        conversations: [created, ...conversations.filter((c) => c.id !== created.id)],
      }));
      return created;
    },
    async renameConversation(id, title) {
      const checked = checkConversationName(title);
      if (!checked.ok) throw new Error(checked.error);
      let renamed: Conversation;
      try {
        renamed = await bridge.renameConversation(id, checked.name);
      } catch (failure) {
        throw new Error(bridge.errorText(failure));
      }
      list.set(({ conversations }) => ({
        conversations: conversations.map((c) => (c.id === id ? { ...c, title: renamed.title } : c)),
      }));
      return renamed;
    },
    async deleteConversation(id) {
      try {
        await bridge.deleteConversation(id);
      } catch (failure) {
        console.error('Failed to delete conversation:', failure);
        throw new Error(DELETE_FAILED);
      }
      list.set(({ conversations }) => ({ conversations: conversations.filter((c) => c.id !== id) }));
    },
  };
}

export function useConversationList(store: ConversationStore): Conversation[] {
  return useStoreValue(store.list, (state) => state.conversations);
}

/** The header's title: the current conversation's title, or "New Conversation" when there is none in the list. */
export function conversationTitle(conversations: Conversation[], currentId: string | null): string {
  if (currentId === null) return NEW_CONVERSATION_TITLE;
  const current = conversations.find((c) => c.id === currentId);
  return current ? current.title : NEW_CONVERSATION_TITLE;
}

import { useCallback, useState } from 'react';
import * as bridge from '../lib/bridge';
import type { Conversation } from '../lib/bridge';

export interface ConversationStore {
  /** In the order the core lists them (most recently updated first), changed locally by create and delete. */
  conversations: Conversation[];
  /** Replaces the list with a fresh one from the core; on failure the list stays as it was. */
  loadConversations: () => Promise<void>;
  /** Creates a conversation, puts it first and returns it; rejects with "Failed to create conversation". */
  createConversation: (title: string) => Promise<Conversation>;
  /** Deletes a conversation and drops it from the list; rejects with "Failed to delete conversation". */
  deleteConversation: (id: string) => Promise<void>;
}

export const CREATE_FAILED = 'Failed to create conversation';
export const DELETE_FAILED = 'Failed to delete conversation';

/**
 * The chat screen's conversation list. Results are applied in the order
 * they arrive, so when a reload and a create or delete overlap, whichever
 * completes last decides the list.
 */
export function useConversations(): ConversationStore {
  const [conversations, setConversations] = useState<Conversation[]>([]);

  const loadConversations = useCallback(async () => {
    try {
      const list = await bridge.getConversations();
      setConversations(Array.isArray(list) ? list : []);
    } catch (failure) {
      console.error('Failed to load conversations:', failure);
    }
  }, []);

  const createConversation = useCallback(async (title: string) => {
    let created: Conversation;
    try {
      created = await bridge.createConversation(title);
    } catch (failure) {
      console.error('Failed to create conversation:', failure);
      throw new Error(CREATE_FAILED);
    }
    setConversations((list) => [created, ...list.filter((c) => c.id !== created.id)]);
    return created;
  }, []);

  const deleteConversation = useCallback(async (id: string) => {
    try {
      await bridge.deleteConversation(id);
    } catch (failure) {
      console.error('Failed to delete conversation:', failure);
      throw new Error(DELETE_FAILED);
    }
    setConversations((list) => list.filter((c) => c.id !== id));
  }, []);

  return { conversations, loadConversations, createConversation, deleteConversation };
}

export const NEW_CONVERSATION_TITLE = 'New Conversation';

/** The header's title: the current conversation's title, or "New Conversation" when there is none in the list. */
export function conversationTitle(conversations: Conversation[], currentId: string | null): string {
  if (currentId === null) return NEW_CONVERSATION_TITLE;
  const current = conversations.find((c) => c.id === currentId);
  return current ? current.title : NEW_CONVERSATION_TITLE;
}

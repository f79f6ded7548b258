import { getAttachments, getMessages, type Attachment, type Message } from '../lib/bridge';

/**
 * A message as the message list shows it: a stored message, with its
 * attachments when it has any, or a placeholder made while a send runs.
 */
export interface ChatMessage extends Message {
  attachments?: Attachment[];
  /** Data URLs of the images a user placeholder was sent with. */
  images?: string[];
}

/**
 * Loads a conversation whole: its messages, then the attachments of every
 * message, all requested at once. A message whose attachment lookup fails
 * (or finds none) is kept as it is. Rejects only when the messages
 * themselves cannot be read.
 */
export async function loadConversationMessages(conversationId: string): Promise<ChatMessage[]> {
  const messages = await getMessages(conversationId);
  return Promise.all(
    messages.map(async (message): Promise<ChatMessage> => {
      try {
        const attachments = await getAttachments(message.id);
        return Array.isArray(attachments) && attachments.length > 0
          ? { ...message, attachments }
          : message;
      } catch (failure) {
        console.warn(`Failed to load attachments of message ${message.id}:`, failure);
        return message;
      }
    }),
  );
}

import { getAttachments, getMessages } from '../../../lib/bridge';
import type { ChatMessage } from '../../../app/screen-state';

/**
 * Loads a conversation whole: its messages, then the attachments of every
 * message, all requested at once. A message whose attachment lookup fails
 * (or finds none) is kept as it is. Rejects only when the messages
 * themselves cannot be read.
 */
/** User Timing mark set when the last attachment lookup of a load has answered (read by the benchmarks). */
export const ATTACHMENTS_ANSWERED_MARK = 'quillo:attachments-answered';

export async function loadConversationMessages(conversationId: string): Promise<ChatMessage[]> {
  const messages = await getMessages(conversationId);
  const loaded = await Promise.all(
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
  performance.mark?.(ATTACHMENTS_ANSWERED_MARK);
  return loaded;
}

// Reviewing proposed memories (made from imported conversations, stored
// switched off and marked "to review"): keep switches one on and clears the
// mark, discard deletes it; one by one on the card, or all of the current
// conversation's at once from the pane's review bar.
import { discardAllMemories, discardMemory, keepAllMemories, keepMemory, type Memory } from '../../../lib/bridge';
import type { MemoryPane } from './memory-pane';

export const DISCARD_ALL_IN_CONVERSATION_CONFIRMATION =
  "Discard every memory of this conversation that is still to review?";

export function toReview(memories: Memory[]): Memory[] {
  return memories.filter((memory) => memory.to_review);
}

/** Keeps (true) or discards (false) one memory, then reloads the pane; answers whether it went through. */
export async function decideOne(pane: MemoryPane, id: string, keep: boolean): Promise<boolean> {
  try {
    await (keep ? keepMemory(id) : discardMemory(id));
    return true;
  } catch (failure) {
    console.error(`Failed to ${keep ? 'keep' : 'discard'} the memory:`, failure);
    return false;
  } finally {
    await pane.reload();
  }
}

/** The same for every memory to review of the conversation. */
export async function decideAll(pane: MemoryPane, conversationId: string, keep: boolean): Promise<boolean> {
  try {
    await (keep ? keepAllMemories(conversationId) : discardAllMemories(conversationId));
    return true;
  } catch (failure) {
    console.error(`Failed to ${keep ? 'keep' : 'discard'} the memories to review:`, failure);
    return false;
  } finally {
    await pane.reload();
  }
}

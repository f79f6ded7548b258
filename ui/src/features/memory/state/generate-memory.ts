import type { Notices } from '../../../app/notices';
import type { ScreenState, ScreenStore } from '../../../app/screen-state';
import { errorText, generateMemory } from '../../../lib/bridge';

export const GENERATED_NOTICE = 'Memory generated successfully!';
export const GENERATE_FAILED_PREFIX = 'Failed to generate memory: ';

/** The memory bar's button works only for a current conversation with two messages in view, one run at a time. */
export function canGenerateMemory(state: Pick<ScreenState, 'currentConversationId' | 'messages' | 'isGeneratingMemory'>) {
  return state.currentConversationId !== null && state.messages.length >= 2 && !state.isGeneratingMemory;
}

/** Makes a memory of the current conversation now; the pane reloads through the refresh counter. */
export function createMemoryGeneration({ screen, notices }: { screen: ScreenStore; notices: Notices }) {
  return {
    async generate(): Promise<void> {
      const conversationId = screen.get().currentConversationId;
      if (conversationId === null || screen.get().isGeneratingMemory) return;
      screen.set({ isGeneratingMemory: true });
      notices.clearError();
      try {
        await generateMemory(conversationId);
        screen.set((s) => ({ memoryRefreshCounter: s.memoryRefreshCounter + 1 }));
        notices.showSuccess(GENERATED_NOTICE);
      } catch (failure) {
        notices.showError(GENERATE_FAILED_PREFIX + errorText(failure));
      } finally {
        screen.set({ isGeneratingMemory: false });
      }
    },
  };
}

export type MemoryGeneration = ReturnType<typeof createMemoryGeneration>;

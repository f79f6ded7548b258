import { Sparkles } from 'lucide-react';
import { useState } from 'react';
import { useChatScreen, useScreen } from '../../../app/chat-screen';
import { canGenerateMemory, createMemoryGeneration } from '../state/generate-memory';

/** The strip between the message list and the composer that makes a memory on demand. */
export function MemoryBar() {
  const chatScreen = useChatScreen();
  const [generation] = useState(() => createMemoryGeneration(chatScreen));
  const enabled = useScreen(canGenerateMemory);
  const generating = useScreen((s) => s.isGeneratingMemory);

  return (
    // In a narrow pane the button wraps below the words instead of lying on them.
    <div className="flex shrink-0 flex-wrap items-center justify-between gap-x-4 gap-y-2 border-t border-line bg-surface px-4 py-3">
      <div className="min-w-[12rem] flex-1 text-xs text-subtle">
        <p className="mb-0.5 font-medium text-ink">💡 Generate a Memory</p>
        <p>Extract key information from this conversation to remember for future chats</p>
      </div>
      <button
        type="button"
        disabled={!enabled}
        onClick={() => void generation.generate()}
        className="flex h-9 shrink-0 items-center gap-2 rounded-lg bg-gradient-to-r from-lime via-lime-mid to-lime px-4 text-sm font-medium text-on-lime shadow-sm transition-opacity hover:opacity-90 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-1 disabled:cursor-not-allowed disabled:opacity-40"
      >
        {generating ? (
          <>
            <span
              aria-hidden="true"
              className="h-3.5 w-3.5 animate-spin rounded-full border-2 border-ink border-t-transparent"
            />
            Generating...
          </>
        ) : (
          <>
            <Sparkles aria-hidden="true" className="h-4 w-4" />
            Generate Memory
          </>
        )}
      </button>
    </div>
  );
}

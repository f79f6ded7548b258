import { Brain, MessageSquare } from 'lucide-react';
import { lazy, Suspense, useEffect, useState } from 'react';
import { useChatScreen, useScreen } from '../../../app/chat-screen';
import { useStoreValue } from '../../../lib/store';
import { countLabel } from '../state/layout';
import { createMemoryPane, type MemoryPane as MemoryPaneController } from '../state/memory-pane';
import { MemoryPaneContext } from './pane-context';
import { ReviewBar } from './ReviewBar';

// The canvas library and its stylesheet are fetched the first time the graph face shows.
const MemoryCanvas = lazy(() => import('./MemoryCanvas'));

/** The right-hand pane of the split: the current conversation's memories. */
export function MemoryPane() {
  const { screen } = useChatScreen();
  const [pane] = useState(() => createMemoryPane({ screen }));
  useEffect(() => pane.start(), [pane]);
  return <MemoryPaneView pane={pane} />;
}

export function MemoryPaneView({ pane }: { pane: MemoryPaneController }) {
  const conversationId = useScreen((s) => s.currentConversationId);
  const count = useStoreValue(pane.state, (s) => s.memories.length);
  const loading = useStoreValue(pane.state, (s) => s.loading);
  const showGraph = conversationId !== null && (count > 0 || loading);

  return (
    <section aria-label="Memories" className="flex h-full w-full flex-col bg-white">
      <ReviewBar pane={pane} conversationId={conversationId} />
      {showGraph ? (
        <MemoryPaneContext.Provider value={pane}>
          <div className="relative min-h-0 flex-1" data-testid="memory-canvas">
            <Suspense fallback={null}>
              {/* Made anew for each conversation, so that each one opens fitted. */}
              <MemoryCanvas key={conversationId} />
            </Suspense>
          </div>
          {/* As tall as the support button that floats over its right end. */}
          <footer className="flex h-14 shrink-0 items-center border-t border-line bg-surface px-3 pr-20 text-xs text-faint">
            <span className="flex items-center gap-2">
              <span aria-hidden="true" className="h-2 w-2 rounded-full bg-brand" />
              <span data-testid="memory-count">{countLabel(count)}</span>
            </span>
            {loading && (
              <span className="ml-4 flex items-center gap-2">
                <span aria-hidden="true" className="h-2 w-2 animate-pulse rounded-full bg-brand" />
                Loading...
              </span>
            )}
          </footer>
        </MemoryPaneContext.Provider>
      ) : (
        <EmptyFace />
      )}
    </section>
  );
}

function EmptyFace() {
  return (
    <div className="flex h-full items-center justify-center">
      <div className="max-w-sm p-8 text-center">
        <div aria-hidden="true" className="flex items-center justify-center gap-3">
          <div className="flex h-12 w-12 items-center justify-center rounded-xl border-2 border-line bg-white">
            <MessageSquare className="h-5 w-5 text-faint" />
          </div>
          <div className="flex flex-col gap-1">
            <span className="h-1 w-16 rounded-full bg-line" />
            <span className="h-1 w-12 rounded-full bg-line" />
            <span className="h-1 w-14 rounded-full bg-line" />
          </div>
          <div className="flex h-12 w-12 items-center justify-center rounded-xl border-2 border-brand/20 bg-brand/5">
            <Brain className="h-5 w-5 text-brand" />
          </div>
        </div>
        <h2 className="mt-8 text-lg font-semibold text-ink">No memories yet</h2>
        <p className="text-sm leading-relaxed text-subtle">
          Start a conversation to generate your first memory.
          <br />
          <span className="text-xs text-faint">Memories help the AI remember important context.</span>
        </p>
      </div>
    </div>
  );
}

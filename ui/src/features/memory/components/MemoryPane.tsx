import { Brain, MessageSquare } from 'lucide-react';
import { lazy, Suspense, useEffect, useState } from 'react';
import { useChatScreen, useScreen } from '../../../app/chat-screen';
import { createStore, useStoreValue } from '../../../lib/store';
import { countLabel } from '../state/layout';
import { createMemoryPane, type MemoryPane as MemoryPaneController } from '../state/memory-pane';
import { createMemoryViews, type MemoryView, type MemoryViews } from '../state/memory-views';
import { MemoryList } from './MemoryList';
import { MemoryPaneContext } from './pane-context';
import { ReviewBar } from './ReviewBar';

// The canvas library and its stylesheet are fetched the first time the graph face shows.
const MemoryCanvas = lazy(() => import('./MemoryCanvas'));

/** The right-hand pane of the split: the current conversation's memories. */
export function MemoryPane() {
  const { screen, navigation } = useChatScreen();
  const [pane] = useState(() => createMemoryPane({ screen }));
  const [views] = useState(() => createMemoryViews({ screen, choose: (id) => navigation.choose(id) }));
  useEffect(() => pane.start(), [pane]);
  useEffect(() => views.start(), [views]);
  return <MemoryPaneView pane={pane} views={views} />;
}

const VIEW_TABS: { view: MemoryView; label: string }[] = [
  { view: 'conversation', label: 'This conversation' },
  { view: 'pinned', label: 'Pinned' },
  { view: 'all', label: 'All' },
];

function ViewTabs({ views }: { views: MemoryViews }) {
  const current = useStoreValue(views.state, (s) => s.view);
  return (
    <div role="tablist" aria-label="Which memories" className="flex shrink-0 gap-1 border-b border-line bg-surface px-2 py-1.5">
      {VIEW_TABS.map(({ view, label }) => (
        <button
          key={view}
          type="button"
          role="tab"
          aria-selected={current === view}
          data-memory-view={view}
          onClick={() => views.show(view)}
          className={`rounded-md px-2.5 py-1 text-xs focus-visible:outline focus-visible:outline-2 focus-visible:outline-brand ${
            current === view ? 'bg-panel font-medium text-ink shadow-sm' : 'text-subtle hover:text-ink'
          }`}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

export function MemoryPaneView({ pane, views }: { pane: MemoryPaneController; views?: MemoryViews }) {
  const view = useStoreValue(views?.state ?? NO_VIEWS, (s) => s.view);
  return (
    <section aria-label="Memories" className="flex h-full w-full flex-col bg-panel">
      {views && <ViewTabs views={views} />}
      {views && view !== 'conversation' ? <MemoryList views={views} /> : <ConversationFace pane={pane} />}
    </section>
  );
}

// Stands in when the pane is drawn without its list views (tests of the canvas alone).
const NO_VIEWS = createStore({ view: 'conversation' as MemoryView });

function ConversationFace({ pane }: { pane: MemoryPaneController }) {
  const conversationId = useScreen((s) => s.currentConversationId);
  const count = useStoreValue(pane.state, (s) => s.memories.length);
  const loading = useStoreValue(pane.state, (s) => s.loading);
  const showGraph = conversationId !== null && (count > 0 || loading);

  return (
    <>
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
    </>
  );
}

function EmptyFace() {
  return (
    <div className="flex min-h-0 flex-1 items-center justify-center overflow-hidden">
      <div className="max-w-sm p-8 text-center">
        <div aria-hidden="true" className="flex items-center justify-center gap-3">
          <div className="flex h-12 w-12 items-center justify-center rounded-xl border-2 border-line bg-panel">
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

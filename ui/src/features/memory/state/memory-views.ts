import type { ScreenStore } from '../../../app/screen-state';
import { getAllMemories, setMemoryPinned, type MemoryWithTitle } from '../../../lib/bridge';
import { createStore, type Store } from '../../../lib/store';

/** What the memory pane shows: the conversation's canvas, the pinned memories, or every memory. */
export type MemoryView = 'conversation' | 'pinned' | 'all';

/** A User Timing mark set when a `get_all_memories` answer arrives (read by the list benchmark). */
export const ALL_MEMORIES_ANSWER_MARK = 'quillo:all-memories-answer';

export interface MemoryViewsState {
  view: MemoryView;
  /** The list of the pinned or all view, newest first. */
  list: MemoryWithTitle[];
  loading: boolean;
  error: string | null;
  filter: string;
}

export interface MemoryViews {
  state: Store<MemoryViewsState>;
  /** Follows memory changes while a list view shows; returns the stop function. */
  start(): () => void;
  show(view: MemoryView): void;
  setFilter(text: string): void;
  togglePinned(memory: MemoryWithTitle): Promise<void>;
  /** Opens the memory's conversation and brings its card into view on the canvas. */
  open(memory: MemoryWithTitle): void;
}

/** The memories whose text or conversation title holds every word of `filter` (any case). */
export function filterMemories(list: readonly MemoryWithTitle[], filter: string): readonly MemoryWithTitle[] {
  const words = filter.toLocaleLowerCase().split(/\s+/u).filter((word) => word !== '');
  if (words.length === 0) return list;
  return list.filter((memory) => {
    const text = `${memory.content}\n${memory.conversation_title ?? ''}`.toLocaleLowerCase();
    return words.every((word) => text.includes(word));
  });
}

export function createMemoryViews({
  screen,
  choose,
}: {
  screen: ScreenStore;
  choose: (conversationId: string) => void;
}): MemoryViews {
  const state = createStore<MemoryViewsState>({ view: 'conversation', list: [], loading: false, error: null, filter: '' });
  let loadNumber = 0;
  let serial = 0;

  const load = async () => {
    const { view } = state.get();
    if (view === 'conversation') return;
    const mine = ++loadNumber;
    state.set({ loading: true, error: null });
    try {
      const list = await getAllMemories(view === 'pinned');
      performance.mark?.(ALL_MEMORIES_ANSWER_MARK);
      if (mine === loadNumber && state.get().view === view) state.set({ list });
    } catch (failure) {
      if (mine === loadNumber) state.set({ error: String(failure) });
    } finally {
      if (mine === loadNumber) state.set({ loading: false });
    }
  };

  return {
    state,
    start() {
      let followed = screen.get();
      return screen.subscribe(() => {
        const now = screen.get();
        const changed =
          now.memoryRefreshCounter !== followed.memoryRefreshCounter ||
          now.memoryChangeCounter !== followed.memoryChangeCounter;
        followed = now;
        if (changed) void load();
      });
    },
    show(view) {
      if (view === state.get().view) return;
      state.set({ view, list: view === 'conversation' ? [] : state.get().list });
      void load();
    },
    setFilter(text) {
      state.set({ filter: text });
    },
    async togglePinned(memory) {
      try {
        await setMemoryPinned(memory.id, memory.is_pinned !== true);
        screen.set((s) => ({ memoryChangeCounter: s.memoryChangeCounter + 1 }));
      } catch (failure) {
        state.set({ error: String(failure) });
      }
    },
    open(memory) {
      if (memory.conversation_id === null) return;
      state.set({ view: 'conversation' });
      choose(memory.conversation_id);
      serial += 1;
      screen.set({ revealMemory: { id: memory.id, serial } });
    },
  };
}

import type { ScreenStore } from '../../../app/screen-state';
import {
  errorText,
  searchHistory,
  type MemorySearchHit,
  type MessageSearchHit,
  type SearchResults,
} from '../../../lib/bridge';
import { createStore, type Store } from '../../../lib/store';
import type { Navigation } from '../../conversations/state/navigation';

/** Typing pauses this long before a search is sent: one search per short burst of keys. */
export const SEARCH_DELAY_MS = 60;
/** Results asked for per group. */
export const SEARCH_LIMIT = 20;

export type PaletteStatus = 'idle' | 'searching' | 'ready' | 'failed';

export type PaletteItem =
  | { kind: 'message'; hit: MessageSearchHit }
  | { kind: 'memory'; hit: MemorySearchHit };

export interface PaletteState {
  query: string;
  status: PaletteStatus;
  results: SearchResults;
  /** Index into `paletteItems(results)`; -1 when there is nothing to choose. */
  selected: number;
  error: string | null;
  /** The text the shown results (or failure) answer; null before any answer. */
  answered: string | null;
}

const NO_RESULTS: SearchResults = { messages: [], memories: [] };

/** Messages first, then memories: the order the palette lists and the arrows walk. */
export function paletteItems(results: SearchResults): PaletteItem[] {
  return [
    ...results.messages.map((hit) => ({ kind: 'message' as const, hit })),
    ...results.memories.map((hit) => ({ kind: 'memory' as const, hit })),
  ];
}

export interface SearchPalette {
  state: Store<PaletteState>;
  open(): void;
  /** Closes and forgets the query; a search still running is dropped. */
  close(): void;
  /** The query field changed: a search follows after a short pause; its answer is dropped if the text changed since. */
  type(text: string): void;
  /** Arrow keys: moves the selection, wrapping around. */
  move(step: number): void;
  select(index: number): void;
  /** Enter or a click: opens the item (the selected one by default) and closes the palette. */
  choose(index?: number): void;
  dispose(): void;
}

export interface SearchPaletteDeps {
  screen: ScreenStore;
  navigation: Pick<Navigation, 'choose'>;
  search?: (query: string, limit: number) => Promise<SearchResults>;
  delayMs?: number;
}

export function createSearchPalette({
  screen,
  navigation,
  search = searchHistory,
  delayMs = SEARCH_DELAY_MS,
}: SearchPaletteDeps): SearchPalette {
  const state = createStore<PaletteState>({
    query: '',
    status: 'idle',
    results: NO_RESULTS,
    selected: -1,
    error: null,
    answered: null,
  });
  let timer: ReturnType<typeof setTimeout> | null = null;
  // Every query change starts a new generation; answers of older ones are dropped.
  let generation = 0;
  let serial = 0;

  const cancelPending = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    generation++;
  };

  const run = async (text: string, mine: number) => {
    state.set({ status: 'searching', error: null });
    try {
      const results = await search(text, SEARCH_LIMIT);
      if (mine !== generation) return;
      const count = results.messages.length + results.memories.length;
      state.set({ status: 'ready', results, selected: count > 0 ? 0 : -1, answered: text });
    } catch (failure) {
      if (mine !== generation) return;
      state.set({ status: 'failed', results: NO_RESULTS, selected: -1, error: errorText(failure), answered: text });
    }
  };

  const reset = () => {
    cancelPending();
    state.set({ query: '', status: 'idle', results: NO_RESULTS, selected: -1, error: null, answered: null });
  };

  const openItem = (item: PaletteItem) => {
    const conversationId = item.hit.conversationId;
    if (conversationId !== null && conversationId !== screen.get().currentConversationId) {
      navigation.choose(conversationId);
    }
    serial++;
    if (item.kind === 'message') screen.set({ revealMessage: { id: item.hit.messageId, serial } });
    else screen.set({ revealMemory: { id: item.hit.memoryId, serial } });
  };

  return {
    state,
    open() {
      screen.set({ searchOpen: true, conversationMenuOpen: false });
    },
    close() {
      reset();
      screen.set({ searchOpen: false });
    },
    type(text) {
      cancelPending();
      state.set({ query: text });
      if (text.trim() === '') {
        state.set({ status: 'idle', results: NO_RESULTS, selected: -1, error: null, answered: null });
        return;
      }
      const mine = generation;
      timer = setTimeout(() => {
        timer = null;
        void run(text, mine);
      }, delayMs);
    },
    move(step) {
      const count = paletteItems(state.get().results).length;
      if (count === 0) return;
      const current = state.get().selected;
      state.set({ selected: (((current < 0 ? 0 : current + step) % count) + count) % count });
    },
    select(index) {
      const count = paletteItems(state.get().results).length;
      if (index >= 0 && index < count) state.set({ selected: index });
    },
    choose(index) {
      const items = paletteItems(state.get().results);
      const item = items[index ?? state.get().selected];
      if (!item) return;
      reset();
      screen.set({ searchOpen: false });
      openItem(item);
    },
    dispose: cancelPending,
  };
}

import type { ScreenStore } from '../../../app/screen-state';
import {
  deleteMemory,
  getMemories,
  getMemorySource,
  setMemoryPinned,
  toggleMemoryActive,
  updateMemory,
  type Memory,
} from '../../../lib/bridge';
import { createStore, type Store } from '../../../lib/store';

/** Says what deleting does: the text is erased for good, and its messages are not condensed again. */
export const DELETE_MEMORY_CONFIRMATION =
  'Delete this memory for good? Its text is erased and cannot be recovered. The messages it summed up stay ' +
  'covered: they will not be made into a memory again. To keep it without using it, switch it off instead.';

/** A User Timing mark set when a `get_memories` answer arrives (read by the canvas benchmark). */
export const MEMORIES_ANSWER_MARK = 'quillo:memories-answer';

/** What one card keeps between reloads of the pane, as long as its memory stays in the list. */
export interface CardState {
  editing: boolean;
  editText: string;
  busy: boolean;
  expanded: boolean;
}

export interface PaneState {
  /** The list last loaded, oldest first; a new array at every applied load. */
  memories: Memory[];
  /** Set while any `get_memories` runs. */
  loading: boolean;
  /** Per memory id. */
  cards: Record<string, CardState>;
}

export interface MemoryPane {
  state: Store<PaneState>;
  /**
   * Loads now and again whenever the current conversation or the refresh
   * counter changes; returns the function that stops following them.
   */
  start(): () => void;
  /** Loads the current conversation's memories (also a card's change report). */
  reload(): Promise<void>;
  startEditing(id: string): void;
  setEditText(id: string, text: string): void;
  cancelEditing(id: string): void;
  saveEdit(id: string): Promise<void>;
  toggleActive(id: string): Promise<void>;
  /** "Remember everywhere" on or off. */
  togglePinned(id: string): Promise<void>;
  remove(id: string): Promise<void>;
  flipExpanded(id: string): void;
  /** "Where was this said?": the message list shows and highlights the messages the memory was made from. */
  showSource(id: string): Promise<void>;
}

export interface MemoryPaneDeps {
  screen: ScreenStore;
  /** The shell's modal confirmation dialog. */
  confirm?: (text: string) => boolean;
}

function freshCard(memory: Memory): CardState {
  return { editing: false, editText: memory.content, busy: false, expanded: false };
}

export function createMemoryPane({ screen, confirm = (text) => window.confirm(text) }: MemoryPaneDeps): MemoryPane {
  const state = createStore<PaneState>({ memories: [], loading: false, cards: {} });
  let loadsRunning = 0;
  let sourceSerial = 0;

  const memoryOf = (id: string) => state.get().memories.find((memory) => memory.id === id);

  // Changes a card only while it exists: a late answer for a card whose
  // memory has left the list must not bring its state back.
  const patchCard = (id: string, patch: Partial<CardState>) =>
    state.set((s) => {
      const card = s.cards[id];
      return card ? { cards: { ...s.cards, [id]: { ...card, ...patch } } } : {};
    });

  const apply = (memories: Memory[]) =>
    state.set((s) => {
      const cards: Record<string, CardState> = {};
      for (const memory of memories) cards[memory.id] = s.cards[memory.id] ?? freshCard(memory);
      return { memories, cards };
    });

  const reload = async () => {
    const conversationId = screen.get().currentConversationId;
    if (conversationId === null) {
      apply([]);
      return;
    }
    loadsRunning += 1;
    state.set({ loading: true });
    try {
      const memories = await getMemories(conversationId);
      performance.mark?.(MEMORIES_ANSWER_MARK);
      // Loads overlap; one for a conversation no longer shown is dropped,
      // otherwise the answer that arrives last wins.
      if (screen.get().currentConversationId === conversationId) apply(memories);
    } catch (failure) {
      console.error('Failed to load memories:', failure);
    } finally {
      loadsRunning -= 1;
      state.set({ loading: loadsRunning > 0 });
    }
  };

  // The pane reloads itself; the other views of memories (the recall chips
  // under replies) follow the change counter.
  const reportChange = () => {
    void reload();
    screen.set((s) => ({ memoryChangeCounter: s.memoryChangeCounter + 1 }));
  };

  return {
    state,
    start() {
      let followed = screen.get();
      void reload();
      return screen.subscribe(() => {
        const now = screen.get();
        const changed =
          now.currentConversationId !== followed.currentConversationId ||
          now.memoryRefreshCounter !== followed.memoryRefreshCounter;
        followed = now;
        if (changed) void reload();
      });
    },
    reload,
    startEditing: (id) => patchCard(id, { editing: true }),
    setEditText: (id, text) => patchCard(id, { editText: text }),
    cancelEditing(id) {
      const memory = memoryOf(id);
      if (memory) patchCard(id, { editing: false, editText: memory.content });
    },
    async saveEdit(id) {
      const memory = memoryOf(id);
      const card = state.get().cards[id];
      if (!memory || !card || card.busy) return;
      const content = card.editText.trim();
      // Blank text is never sent: the card says why and keeps the memory.
      if (content === '') return;
      if (content === memory.content) {
        patchCard(id, { editing: false });
        return;
      }
      patchCard(id, { busy: true });
      try {
        await updateMemory(id, content);
        patchCard(id, { editing: false });
        reportChange();
      } catch (failure) {
        // The edit stays open with what was typed.
        console.error('Failed to update memory:', failure);
      } finally {
        patchCard(id, { busy: false });
      }
    },
    async toggleActive(id) {
      const memory = memoryOf(id);
      const card = state.get().cards[id];
      if (!memory || !card || card.busy) return;
      patchCard(id, { busy: true });
      try {
        await toggleMemoryActive(id, !memory.is_active);
        reportChange();
      } catch (failure) {
        console.error('Failed to toggle memory:', failure);
      } finally {
        patchCard(id, { busy: false });
      }
    },
    async togglePinned(id) {
      const memory = memoryOf(id);
      const card = state.get().cards[id];
      if (!memory || !card || card.busy) return;
      patchCard(id, { busy: true });
      try {
        await setMemoryPinned(id, memory.is_pinned !== true);
        reportChange();
      } catch (failure) {
        console.error('Failed to pin memory:', failure);
      } finally {
        patchCard(id, { busy: false });
      }
    },
    async remove(id) {
      const card = state.get().cards[id];
      if (!card || card.busy) return;
      if (!confirm(DELETE_MEMORY_CONFIRMATION)) return;
      patchCard(id, { busy: true });
      try {
        await deleteMemory(id);
        // The card stays busy until the reload takes it away.
        reportChange();
      } catch (failure) {
        console.error('Failed to delete memory:', failure);
        patchCard(id, { busy: false });
      }
    },
    flipExpanded(id) {
      const card = state.get().cards[id];
      if (card) patchCard(id, { expanded: !card.expanded });
    },
    async showSource(id) {
      try {
        const source = await getMemorySource(id);
        // The answer belongs to the conversation shown when it was asked.
        if (!source || source.conversationId !== screen.get().currentConversationId) return;
        sourceSerial++;
        screen.set({
          revealMessage: { id: source.firstMessageId, throughId: source.lastMessageId, serial: sourceSerial },
        });
      } catch (failure) {
        console.error('Failed to find where a memory was said:', failure);
      }
    },
  };
}

import type { ScreenStore } from '../../../app/screen-state';
import {
  errorText,
  getMemories,
  getReplyPrompt,
  getReplyRecalls,
  setMemoryPinned,
  toggleMemoryActive,
  updateMemory,
  type Recall,
  type SentInstructions,
} from '../../../lib/bridge';
import { createStore, type Store } from '../../../lib/store';

/** The open chip's card: which reply and which of its recalls. */
export interface OpenCard {
  messageId: string;
  memoryId: string;
}

export interface PromptView {
  messageId: string;
  status: 'loading' | 'ready' | 'failed';
  text: string;
  complete: boolean;
  error: string | null;
  /** The custom instructions the reply was sent with (they open the prompt), or null. */
  instructions?: SentInstructions | null;
}

export interface RecallsState {
  /** The conversation `byMessage` belongs to. */
  conversationId: string | null;
  /** Per reply id: what it recalled, in prompt order. Replies without an entry kept nothing. */
  byMessage: Record<string, Recall[]>;
  openCard: OpenCard | null;
  /** The open card's text being edited. */
  editing: { memoryId: string; text: string } | null;
  /** An action of the open card runs. */
  busy: boolean;
  /** The open card's last failure. */
  error: string | null;
  prompt: PromptView | null;
}

export interface RecallsController {
  state: Store<RecallsState>;
  /** Loads now and whenever the conversation or a memory changes; returns the stop function. */
  start(): () => void;
  reload(): Promise<void>;
  openCard(messageId: string, memoryId: string): void;
  closeCard(): void;
  /** The memory pane pans to the memory's card and outlines it (switching to its conversation first). */
  showOnCanvas(recall: Recall): void;
  toggleActive(recall: Recall): Promise<void>;
  togglePinned(recall: Recall): Promise<void>;
  startEditing(recall: Recall): Promise<void>;
  setEditText(text: string): void;
  cancelEditing(): void;
  saveEdit(): Promise<void>;
  openPrompt(messageId: string): Promise<void>;
  closePrompt(): void;
}

export interface RecallsDeps {
  screen: ScreenStore;
  /** Opens another conversation (a pinned memory's own). */
  choose: (conversationId: string) => void;
}

/** The first words of a memory, for its chip. */
export function chipLabel(recall: Pick<Recall, 'content'>, maxLength = 32): string {
  if (recall.content === null) return 'Deleted memory';
  const text = recall.content.replace(/\s+/gu, ' ').trim();
  if (text.length <= maxLength) return text;
  const cut = text.slice(0, maxLength);
  const lastSpace = cut.lastIndexOf(' ');
  return `${(lastSpace > maxLength / 2 ? cut.slice(0, lastSpace) : cut).trimEnd()}…`;
}

/** Similarity as two decimals (cosine similarity, -1 to 1). */
export function similarityLabel(similarity: number): string {
  return Number.isFinite(similarity) ? similarity.toFixed(2) : '–';
}

export function createRecalls({ screen, choose }: RecallsDeps): RecallsController {
  const state = createStore<RecallsState>({
    conversationId: null,
    byMessage: {},
    openCard: null,
    editing: null,
    busy: false,
    error: null,
    prompt: null,
  });
  let serial = 0;
  let loadNumber = 0;

  const reload = async () => {
    const conversationId = screen.get().currentConversationId;
    const mine = ++loadNumber;
    if (conversationId === null) {
      state.set({ conversationId: null, byMessage: {}, openCard: null, editing: null });
      return;
    }
    try {
      const replies = await getReplyRecalls(conversationId);
      // Loads overlap: only the newest one for the conversation shown counts.
      if (mine !== loadNumber || screen.get().currentConversationId !== conversationId) return;
      const byMessage: Record<string, Recall[]> = {};
      for (const reply of replies) byMessage[reply.message_id] = reply.recalls;
      state.set((s) => ({
        conversationId,
        byMessage,
        openCard: s.conversationId === conversationId ? s.openCard : null,
        editing: s.conversationId === conversationId ? s.editing : null,
      }));
    } catch (failure) {
      console.error('Failed to load what the replies recalled:', failure);
    }
  };

  // A change to a memory shows in the pane and in every chip.
  const changed = () => screen.set((s) => ({ memoryRefreshCounter: s.memoryRefreshCounter + 1 }));

  const act = async (work: () => Promise<void>) => {
    state.set({ busy: true, error: null });
    try {
      await work();
      changed();
    } catch (failure) {
      state.set({ error: errorText(failure) });
    } finally {
      state.set({ busy: false });
    }
  };

  return {
    state,
    start() {
      let followed = screen.get();
      void reload();
      return screen.subscribe(() => {
        const now = screen.get();
        const again =
          now.currentConversationId !== followed.currentConversationId ||
          now.memoryRefreshCounter !== followed.memoryRefreshCounter ||
          now.memoryChangeCounter !== followed.memoryChangeCounter;
        followed = now;
        if (again) void reload();
      });
    },
    reload,
    openCard(messageId, memoryId) {
      const open = state.get().openCard;
      const same = open?.messageId === messageId && open.memoryId === memoryId;
      state.set({ openCard: same ? null : { messageId, memoryId }, editing: null, error: null });
    },
    closeCard() {
      state.set({ openCard: null, editing: null, error: null });
    },
    showOnCanvas(recall) {
      const owner = recall.memory?.conversation_id ?? null;
      if (recall.memory === null) return;
      if (owner !== null && owner !== screen.get().currentConversationId) choose(owner);
      serial += 1;
      screen.set({ revealMemory: { id: recall.memory_id, serial } });
    },
    toggleActive(recall) {
      const memory = recall.memory;
      if (memory === null) return Promise.resolve();
      return act(() => toggleMemoryActive(recall.memory_id, !memory.is_active));
    },
    togglePinned(recall) {
      const memory = recall.memory;
      if (memory === null) return Promise.resolve();
      return act(() => setMemoryPinned(recall.memory_id, !memory.is_pinned));
    },
    async startEditing(recall) {
      if (recall.memory === null) return;
      // The memory's text today (it may have been edited since it was sent).
      let text = recall.content ?? '';
      const owner = recall.memory.conversation_id;
      if (owner !== null) {
        try {
          const current = (await getMemories(owner)).find((memory) => memory.id === recall.memory_id);
          if (current) text = current.content;
        } catch (failure) {
          console.error('Failed to read the memory:', failure);
        }
      }
      state.set({ editing: { memoryId: recall.memory_id, text }, error: null });
    },
    setEditText(text) {
      const editing = state.get().editing;
      if (editing) state.set({ editing: { ...editing, text } });
    },
    cancelEditing() {
      state.set({ editing: null, error: null });
    },
    async saveEdit() {
      const editing = state.get().editing;
      if (!editing || editing.text.trim() === '') return;
      await act(() => updateMemory(editing.memoryId, editing.text));
      if (state.get().error === null) state.set({ editing: null });
    },
    async openPrompt(messageId) {
      state.set({ prompt: { messageId, status: 'loading', text: '', complete: true, error: null } });
      try {
        const prompt = await getReplyPrompt(messageId);
        if (state.get().prompt?.messageId !== messageId) return;
        state.set({
          prompt: {
            messageId,
            status: 'ready',
            text: prompt.system_prompt,
            complete: prompt.complete,
            error: null,
            instructions: prompt.instructions ?? null,
          },
        });
      } catch (failure) {
        if (state.get().prompt?.messageId !== messageId) return;
        state.set({ prompt: { messageId, status: 'failed', text: '', complete: false, error: errorText(failure) } });
      }
    },
    closePrompt() {
      state.set({ prompt: null });
    },
  };
}

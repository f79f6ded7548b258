import type { ChatScreen } from '../../../app/chat-screen';
import * as bridge from '../../../lib/bridge';
import { errorText, type ReplyVersions, type StreamEvents } from '../../../lib/bridge';
import { createStore, type Store } from '../../../lib/store';

type Listen = <E extends keyof StreamEvents>(event: E, handler: (payload: StreamEvents[E]) => void) => () => void;

export interface VersionsState {
  /** The conversation `byMessage` belongs to. */
  conversationId: string | null;
  /** Replies asked again, by message id. Replies without an entry have one version. */
  byMessage: Record<string, { shown: number; count: number }>;
  /** A switch or a new answer for this reply is under way. */
  busyMessageId: string | null;
}

export interface VersionsController {
  state: Store<VersionsState>;
  /** Loads now and whenever the conversation changes or a reply ends; returns the stop function. */
  start(): () => void;
  reload(): Promise<void>;
  /** Asks again for the newest reply, streamed into its row; earlier answers stay as versions. */
  regenerate(messageId: string, model: string): Promise<void>;
  /** Shows another version of the newest reply. */
  show(messageId: string, version: number): Promise<void>;
}

export interface VersionsDeps {
  /** Loads the event module (as the send controller does, on first use). */
  loadEvents?: () => Promise<{ listen: Listen }>;
}

const controllers = new WeakMap<ChatScreen, VersionsController>();

/** The one versions controller of a chat screen, made (and started, for the screen's life) on first use. */
export function versionsOf(chat: ChatScreen): VersionsController {
  let controller = controllers.get(chat);
  if (!controller) {
    controller = createReplyVersions(chat);
    controllers.set(chat, controller);
    controller.start();
  }
  return controller;
}

export function createReplyVersions(
  chat: ChatScreen,
  { loadEvents = () => import('../../../lib/events') }: VersionsDeps = {},
): VersionsController {
  const { screen, notices, navigation } = chat;
  const state = createStore<VersionsState>({ conversationId: null, byMessage: {}, busyMessageId: null });
  let loadNumber = 0;

  const apply = (conversationId: string, entry: ReplyVersions) => {
    if (state.get().conversationId !== conversationId) return;
    state.set((s) => ({ byMessage: { ...s.byMessage, [entry.message_id]: { shown: entry.shown, count: entry.count } } }));
  };

  const reload = async () => {
    const conversationId = screen.get().currentConversationId;
    const mine = ++loadNumber;
    if (conversationId === null) {
      state.set({ conversationId: null, byMessage: {} });
      return;
    }
    try {
      const list = await bridge.getReplyVersions(conversationId);
      if (mine !== loadNumber || screen.get().currentConversationId !== conversationId) return;
      const byMessage: VersionsState['byMessage'] = {};
      for (const entry of list) byMessage[entry.message_id] = { shown: entry.shown, count: entry.count };
      state.set({ conversationId, byMessage });
    } catch (failure) {
      console.error('Failed to load the versions of replies:', failure);
    }
  };

  // What the recall chips and the memory pane show follows the version shown.
  const changed = () => screen.set((s) => ({ memoryRefreshCounter: s.memoryRefreshCounter + 1 }));

  const streamEnded = { isStreaming: false, streamingMessageId: null, streamBuffer: '', stopStreaming: null };

  async function regenerate(messageId: string, model: string) {
    const before = screen.get();
    const conversationId = before.currentConversationId;
    if (conversationId === null || before.isStreaming || before.isLoading || state.get().busyMessageId !== null) return;
    notices.clearError();
    state.set({ busyMessageId: messageId });
    const { listen } = await loadEvents();
    let buffer = '';
    const ours = (payload: { conversation_id: string }) => payload?.conversation_id === conversationId;
    const unsubscribers = [
      listen('stream_chunk', (payload) => {
        if (!ours(payload)) return;
        buffer += payload.chunk;
        if (screen.get().streamingMessageId === messageId) screen.set({ streamBuffer: buffer });
      }),
      listen('stream_error', (payload) => {
        if (ours(payload)) notices.showError(payload.error);
      }),
    ];
    // The reply's row draws the new answer as it streams, in place of the
    // version it replaces; Stop keeps what has arrived as a version.
    screen.set({
      streamingMessageId: messageId,
      streamBuffer: '',
      isStreaming: true,
      stopStreaming: () => {
        bridge.stopStreaming(conversationId).catch((failure) => console.error('Failed to stop the reply:', failure));
      },
    });
    try {
      const versions = await bridge.regenerateReply(conversationId, messageId, model);
      apply(conversationId, versions);
    } catch (failure) {
      notices.showError(errorText(failure));
    } finally {
      for (const unsubscribe of unsubscribers) unsubscribe();
      if (screen.get().streamingMessageId === messageId) screen.set(streamEnded);
      state.set({ busyMessageId: null });
      if (screen.get().currentConversationId === conversationId) await navigation.loadConversation(conversationId);
      await reload();
      changed();
    }
  }

  async function show(messageId: string, version: number) {
    const conversationId = screen.get().currentConversationId;
    if (conversationId === null || screen.get().isStreaming || state.get().busyMessageId !== null) return;
    state.set({ busyMessageId: messageId });
    try {
      const answer = await bridge.showReplyVersion(messageId, version);
      apply(conversationId, answer);
      if (screen.get().currentConversationId === conversationId) {
        screen.set((s) => ({
          messages: s.messages.map((m) =>
            m.id === messageId ? { ...m, content: answer.message.content, stopped: answer.message.stopped } : m,
          ),
        }));
      }
      changed();
    } catch (failure) {
      notices.showError(errorText(failure));
    } finally {
      state.set({ busyMessageId: null });
    }
  }

  return {
    state,
    start() {
      let followed = screen.get().currentConversationId;
      void reload();
      return screen.subscribe(() => {
        const now = screen.get().currentConversationId;
        if (now === followed) return;
        followed = now;
        state.set({ byMessage: {} });
        void reload();
      });
    },
    reload,
    regenerate,
    show,
  };
}

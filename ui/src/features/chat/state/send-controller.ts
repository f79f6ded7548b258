import type { ChatScreen } from '../../../app/chat-screen';
import type { ChatMessage } from '../../../app/screen-state';
import * as bridge from '../../../lib/bridge';
import { errorText, type StreamEvents } from '../../../lib/bridge';
import { MAX_ATTACHMENT_BYTES, tooLargeText } from '../lib/files';
import { NEW_CONVERSATION_TITLE } from '../../conversations/state/conversation-store';

export const CONFIGURE_KEY_TEXT = 'Please configure your OpenAI API key in Settings';
export const CREATE_CONVERSATION_FAILED = 'Failed to create conversation';

type Listen = <E extends keyof StreamEvents>(event: E, handler: (payload: StreamEvents[E]) => void) => () => void;

export interface ImageModule {
  isImageFile(file: File): boolean;
  encodeImagesToBase64(files: File[]): Promise<string[]>;
}

export interface SendDependencies {
  /** Loads the image module (a separate asset, fetched at the first send with files). */
  loadImages: () => Promise<ImageModule>;
  /** Loads the event module (a separate asset, fetched at the first streamed send). */
  loadEvents: () => Promise<{ listen: Listen }>;
  now: () => number;
}

const defaultDependencies: SendDependencies = {
  loadImages: () => import('../lib/images'),
  loadEvents: () => import('../../../lib/events'),
  now: () => Date.now(),
};

/** Sending a message, stopping a streamed reply, and the files picked for the next send. */
export interface SendController {
  /** Sends `inputText` (and the attached files); resolves when the send has ended. */
  send(): Promise<void>;
  /**
   * Stops the running reply: the core ends the provider request and stores
   * what had arrived, marked stopped; the partial reply stays on screen,
   * marked stopped at once.
   */
  stop(): void;
  /** Appends picked files, refusing those over 10 MB with a notice. */
  attach(files: Iterable<File>): void;
  /** Removes the attached file at `index`. */
  removeFile(index: number): void;
}

export function createSendController(chat: ChatScreen, dependencies: Partial<SendDependencies> = {}): SendController {
  const { screen, notices, navigation, conversations } = chat;
  const { loadImages, loadEvents, now } = { ...defaultDependencies, ...dependencies };
  // Each send takes the next number; only the newest send may reset the
  // busy flags when it ends.
  let newestSend = 0;
  // From the first await of a send until its placeholders are up, the
  // composer still looks idle; a second Enter in that gap must not start a
  // second send (and create a second conversation).
  let starting = false;

  const removeMessages = (ids: string[]) =>
    screen.set((s) => ({ messages: s.messages.filter((m) => !ids.includes(m.id)) }));

  const setContent = (id: string, content: string) =>
    screen.set((s) => {
      // The placeholder is at the end, so look from there.
      let index = s.messages.length - 1;
      while (index >= 0 && s.messages[index].id !== id) index--;
      if (index < 0) return {};
      const messages = s.messages.slice();
      messages[index] = { ...messages[index], content };
      return { messages };
    });

  // Loads a send's conversation when it is still the one shown. A load of
  // another conversation would be dropped anyway, and starting it would
  // supersede the load of the conversation the user has switched to.
  const reload = async (conversationId: string) => {
    if (screen.get().currentConversationId === conversationId) await navigation.loadConversation(conversationId);
  };

  const streamEnded = { isStreaming: false, streamingMessageId: null, streamBuffer: '', stopStreaming: null };

  async function streamReply(conversationId: string, text: string, model: string, assistantId: string) {
    const { listen } = await loadEvents();
    let active = true;
    let buffer = '';
    const unsubscribers: (() => void)[] = [];
    const end = () => {
      if (!active) return;
      active = false;
      for (const unsubscribe of unsubscribers.splice(0)) unsubscribe();
      // The text streamed so far becomes the placeholder's own: one copy of
      // the message list per stream, not one per fragment.
      if (buffer !== '') setContent(assistantId, buffer);
    };
    const ours = (payload: { conversation_id: string }) => active && payload?.conversation_id === conversationId;

    unsubscribers.push(
      listen('stream_chunk', (payload) => {
        if (!ours(payload)) return;
        buffer += payload.chunk;
        // While this send's placeholder is the streaming one, the row draws
        // `streamBuffer`: a fragment then costs the same in a conversation
        // of ten thousand messages as in an empty one (the message list is
        // neither copied nor redrawn).
        if (screen.get().streamingMessageId === assistantId) screen.set({ streamBuffer: buffer });
        else setContent(assistantId, buffer);
      }),
      listen('stream_end', (payload) => {
        if (!ours(payload)) return;
        end();
        // A stopped send keeps listening for its end while a newer send may
        // already be streaming: only this send's own state is cleared.
        if (screen.get().streamingMessageId === assistantId) screen.set(streamEnded);
        void reload(conversationId);
        screen.set((s) => ({ memoryRefreshCounter: s.memoryRefreshCounter + 1 }));
      }),
      listen('stream_error', (payload) => {
        if (!ours(payload)) return;
        end();
        if (screen.get().streamingMessageId === assistantId) screen.set(streamEnded);
        notices.showError(payload.error);
        removeMessages([assistantId]);
      }),
    );
    // Stop asks the core to end the request; the listeners stay until its
    // "stream_end" (marked stopped) has come, which reloads the stored reply.
    // The text so far becomes the placeholder's own at once (the row stops
    // reading the stream), marked stopped.
    const stop = () => {
      screen.set((s) => ({
        messages: s.messages.map((m) =>
          m.id === assistantId ? { ...m, content: buffer === '' ? m.content : buffer, stopped: true } : m,
        ),
      }));
      bridge.stopStreaming(conversationId).catch((failure) => console.error('Failed to stop the reply:', failure));
    };
    screen.set({ stopStreaming: stop });

    try {
      await bridge.sendMessageStreaming(conversationId, text, model);
    } catch (failure) {
      // Only clear the view's streaming state if it still belongs to this send.
      if (active && screen.get().streamingMessageId === assistantId) screen.set(streamEnded);
      end();
      throw failure;
    }
  }

  async function sendWithImages(
    conversationId: string,
    text: string,
    model: string,
    images: { file: File; dataUrl: string }[],
  ) {
    screen.set({ isLoading: true, isStreaming: false });
    await bridge.sendMessageWithImages(
      conversationId,
      text,
      images.map((image) => image.dataUrl),
      model,
    );
    await reload(conversationId);
    screen.set((s) => ({ memoryRefreshCounter: s.memoryRefreshCounter + 1 }));

    const stored = await bridge.getMessages(conversationId);
    const sent = [...stored].reverse().find((m) => m.role === 'user');
    if (sent) {
      for (const image of images) {
        try {
          await bridge.saveAttachment(sent.id, image.file.name, image.dataUrl);
        } catch (failure) {
          console.error('Failed to save attachment:', failure);
        }
      }
    }
    await reload(conversationId);
  }

  async function send() {
    const before = screen.get();
    if (starting || before.inputText.trim() === '' || before.isLoading) return;
    starting = true;
    const sendNumber = ++newestSend;
    let placeholders: string[] = [];
    // What was typed and attached, given back when the send fails for want of a key.
    let taken: { text: string; files: File[] } | null = null;
    try {
      notices.clearError();

      let conversationId = before.currentConversationId;
      if (conversationId === null) {
        try {
          const created = await conversations.createConversation(NEW_CONVERSATION_TITLE);
          conversationId = created.id;
          navigation.select(conversationId, { load: false });
        } catch (failure) {
          console.error('Failed to create conversation:', failure);
          notices.showError(CREATE_CONVERSATION_FAILED);
          return;
        }
      }

      const { inputText: text, attachedFiles: files, selectedModel: model } = screen.get();
      taken = { text, files };
      screen.set({ inputText: '', attachedFiles: [] });

      let images: { file: File; dataUrl: string }[] = [];
      if (files.length > 0) {
        const { isImageFile, encodeImagesToBase64 } = await loadImages();
        const imageFiles = files.filter(isImageFile);
        const dataUrls = await encodeImagesToBase64(imageFiles);
        images = imageFiles.map((file, i) => ({ file, dataUrl: dataUrls[i] }));
      }

      const sentAt = now();
      const userPlaceholder: ChatMessage = {
        id: `temp-${sentAt}`,
        conversation_id: conversationId,
        role: 'user',
        content: text,
        timestamp: sentAt,
        ...(images.length > 0 ? { images: images.map((image) => image.dataUrl) } : {}),
      };
      const assistantPlaceholder: ChatMessage = {
        id: `temp-assistant-${sentAt}`,
        conversation_id: conversationId,
        role: 'assistant',
        content: '',
        timestamp: sentAt,
      };
      // A send with images is not streamed: the waiting indicator stands for
      // the reply, so no empty assistant row is added above it.
      const withImages = images.length > 0;
      placeholders = withImages ? [userPlaceholder.id] : [userPlaceholder.id, assistantPlaceholder.id];
      screen.set((s) => ({
        messages: withImages ? [...s.messages, userPlaceholder] : [...s.messages, userPlaceholder, assistantPlaceholder],
        streamingMessageId: withImages ? null : assistantPlaceholder.id,
        streamBuffer: '',
        isStreaming: true,
        isLoading: false,
      }));
      starting = false;

      if (images.length > 0) {
        await sendWithImages(conversationId, text, model, images);
      } else {
        await streamReply(conversationId, text, model, assistantPlaceholder.id);
      }
      void navigation.refreshList();
    } catch (failure) {
      console.error('Failed to send message:', failure);
      removeMessages(placeholders);
      const reason = errorText(failure);
      if (reason.includes('API key')) {
        // Nothing was sent: the message stays in the composer for after the key is set.
        const given = taken;
        if (given && screen.get().inputText === '' && screen.get().attachedFiles.length === 0) {
          screen.set({ inputText: given.text, attachedFiles: given.files });
        }
        notices.showError(CONFIGURE_KEY_TEXT);
        screen.set({ settingsOpen: true });
      } else {
        notices.showError(reason);
      }
    } finally {
      starting = false;
      if (sendNumber === newestSend) screen.set({ isLoading: false, isStreaming: false });
    }
  }

  return {
    send,
    stop() {
      screen.get().stopStreaming?.();
      screen.set(streamEnded);
    },
    attach(files) {
      const accepted: File[] = [];
      for (const file of files) {
        console.log('[Upload Button] picked', file.name, file.type || '(no type)', file.size, 'bytes');
        if (file.size > MAX_ATTACHMENT_BYTES) {
          console.log('[Upload Button] refused (over 10 MB):', file.name);
          notices.showError(tooLargeText(file.name));
        } else {
          accepted.push(file);
        }
      }
      if (accepted.length > 0) screen.set((s) => ({ attachedFiles: [...s.attachedFiles, ...accepted] }));
    },
    removeFile(index) {
      screen.set((s) => ({ attachedFiles: s.attachedFiles.filter((_, i) => i !== index) }));
    },
  };
}

import type { Attachment, Message } from '../lib/bridge';
import { createStore, type Store } from '../lib/store';

/**
 * A message as the message list shows it: a stored message, with its
 * attachments when it has any, or a placeholder made while a send runs
 * (whose `timestamp` is in milliseconds).
 */
export interface ChatMessage extends Message {
  attachments?: Attachment[];
  /** Data URLs of the images a user placeholder was sent with. */
  images?: string[];
}

export type SettingsTab = 'api-keys' | 'preferences' | 'data' | 'about';

export const AUDIO_BARS = 30;
export const DEFAULT_MODEL = 'gpt-4o-mini';
export const FIRST_WAITING_TEXT = 'Thinking...';

/**
 * The chat screen's view state. It lives in memory for the life of the page:
 * nothing is written to the web view's storage, to files or to the core, so
 * every start begins from `initialScreenState`.
 */
export interface ScreenState {
  currentConversationId: string | null;
  messages: ChatMessage[];
  inputText: string;
  selectedModel: string;
  /** The stored model new conversations start with. */
  defaultModel: string;
  /** The stored "Auto-generate memories" switch. */
  autoMemories: boolean;
  attachedFiles: File[];
  isLoading: boolean;
  isStreaming: boolean;
  /** The placeholder a reply is streaming into, if any. */
  streamingMessageId: string | null;
  /**
   * The text streamed so far into `streamingMessageId`. While a reply
   * streams, this (not the placeholder's `content`) is its text: each
   * fragment changes this one string, so its cost does not grow with the
   * conversation. The text is written into the placeholder when the stream
   * ends or is stopped.
   */
  streamBuffer: string;
  stopStreaming: (() => void) | null;
  thinkingText: string;
  errorMessage: string | null;
  successMessage: string | null;
  memoryRefreshCounter: number;
  /** Moves on after a memory was edited, switched, pinned or deleted from the pane. */
  memoryChangeCounter: number;
  isGeneratingMemory: boolean;
  isRecording: boolean;
  isTranscribing: boolean;
  audioLevels: number[];
  conversationMenuOpen: boolean;
  /** The conversation whose name is being edited in the conversation menu. */
  renamingConversationId: string | null;
  /** The sheet listing every keyboard shortcut. */
  shortcutsOpen: boolean;
  settingsOpen: boolean;
  settingsInitialTab: SettingsTab;
  usageOpen: boolean;
  supportOpen: boolean;
  /** The conversation the delete confirmation dialog asks about. */
  deleteRequest: { id: string; title: string } | null;
  searchOpen: boolean;
  /** A message to bring into view and highlight once it is in the list (a search result, a memory's source). */
  revealMessage: RevealRequest | null;
  /** A memory card to bring into view on the canvas. */
  revealMemory: RevealRequest | null;
}

/** Asked-for once; `serial` tells two requests for the same id apart. */
export interface RevealRequest {
  id: string;
  serial: number;
  /** For a stretch of messages: the last one, highlighted with all between. */
  throughId?: string;
}

export function initialScreenState(): ScreenState {
  return {
    currentConversationId: null,
    messages: [],
    inputText: '',
    selectedModel: DEFAULT_MODEL,
    defaultModel: DEFAULT_MODEL,
    autoMemories: true,
    attachedFiles: [],
    isLoading: false,
    isStreaming: false,
    streamingMessageId: null,
    streamBuffer: '',
    stopStreaming: null,
    thinkingText: FIRST_WAITING_TEXT,
    errorMessage: null,
    successMessage: null,
    memoryRefreshCounter: 0,
    memoryChangeCounter: 0,
    isGeneratingMemory: false,
    isRecording: false,
    isTranscribing: false,
    audioLevels: new Array<number>(AUDIO_BARS).fill(0),
    conversationMenuOpen: false,
    renamingConversationId: null,
    shortcutsOpen: false,
    settingsOpen: false,
    settingsInitialTab: 'api-keys',
    usageOpen: false,
    supportOpen: false,
    deleteRequest: null,
    searchOpen: false,
    revealMessage: null,
    revealMemory: null,
  };
}

export type ScreenStore = Store<ScreenState>;

export function createScreenStore(): ScreenStore {
  return createStore(initialScreenState());
}

/** The text a message shows now: a streaming placeholder's text so far, else its content. */
export function shownContent(state: Pick<ScreenState, 'streamingMessageId' | 'streamBuffer'>, message: Pick<ChatMessage, 'id' | 'content'>): string {
  return state.streamingMessageId === message.id ? state.streamBuffer : message.content;
}

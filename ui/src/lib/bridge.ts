// Typed access to the command channel that the native shell puts on
// `window.quillo` before any page script runs.

/** The object the shell injects into the page. */
export interface QuilloBridge {
  /** Runs a core command; resolves with its JSON value, rejects with its failure text. */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a core event; the returned function ends the subscription. */
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    quillo?: QuilloBridge;
    /** The window's remembered layout, put there by the shell before the page runs. */
    quilloWindowLayout?: { chatPane?: unknown };
    /** The look the window starts in, put there by the shell before the page runs. */
    quilloAppearance?: { choice?: unknown; systemDark?: unknown };
  }
}

export const BRIDGE_MISSING = 'Quillo bridge is not available';

/** The shell's bridge, or an Error when the page runs outside the app (plain browser). */
export function requireBridge(): QuilloBridge {
  const bridge = typeof window === 'undefined' ? undefined : window.quillo;
  if (!bridge || typeof bridge.invoke !== 'function') {
    throw new Error(BRIDGE_MISSING);
  }
  return bridge;
}

/**
 * Invokes a core command. The promise rejects with whatever the core
 * rejected with (a plain failure text for every command), or with an
 * Error when there is no bridge.
 */
export async function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = requireBridge();
  return (await bridge.invoke(command, args ?? {})) as T;
}

/** Text to show for a failure: an Error's message, anything else as text. */
export function errorText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'string') return failure;
  try {
    return JSON.stringify(failure) ?? String(failure);
  } catch {
    return String(failure);
  }
}

// ---- Records as the core hands them over (snake_case, seconds since the epoch) ----

export interface Conversation {
  id: string;
  title: string;
  created_at: number;
  updated_at: number;
}

export type Role = 'user' | 'assistant' | 'system';

export interface Message {
  id: string;
  conversation_id: string;
  role: Role;
  content: string;
  timestamp: number;
  /** Present (true) only on a reply the user stopped while it streamed. */
  stopped?: boolean;
}

export interface Memory {
  id: string;
  content: string;
  /** One number (0..255) per stored byte of the embedding blob, or null. */
  embedding: number[] | null;
  source_message_id: string | null;
  conversation_id: string | null;
  created_at: number;
  last_message_index: number | null;
  is_active: boolean;
  /** Present (true) only on a pinned memory: "Remember everywhere". */
  is_pinned?: boolean;
  /** Proposed from an imported conversation and not yet kept or discarded (stored switched off). */
  to_review: boolean;
}

export interface Attachment {
  id: string;
  message_id: string;
  file_path: string;
  file_name: string;
  mime_type: string;
  file_size: number;
  /** A data URL of the JPEG thumbnail, when one was made. */
  thumbnail_data: string | null;
  created_at: number;
}

// ---- Commands ----

export function getConversations(): Promise<Conversation[]> {
  return invoke<Conversation[]>('get_conversations');
}

export function createConversation(title: string): Promise<Conversation> {
  return invoke<Conversation>('create_conversation', { title });
}

/**
 * Gives a conversation the user's own name; the core stores that it was set
 * by hand, so no automatic title replaces it. Rejects with the core's text
 * for a blank or too long name.
 */
export function renameConversation(id: string, title: string): Promise<Conversation> {
  return invoke<Conversation>('rename_conversation', { id, title });
}

export function deleteConversation(id: string): Promise<void> {
  return invoke<null>('delete_conversation', { id }).then(() => undefined);
}

export function getMessages(conversationId: string): Promise<Message[]> {
  return invoke<Message[]>('get_messages', { conversationId });
}

/**
 * The sums behind the usage dialog, over every message of every listed
 * conversation: tokens estimated per message as one per four UTF-16 code
 * units, rounded up (user text is input, assistant text output and one
 * request each; other roles count nowhere).
 */
export interface UsageTotals {
  input_tokens: number;
  output_tokens: number;
  requests: number;
}

export function getUsageTotals(): Promise<UsageTotals> {
  return invoke<UsageTotals>('get_usage_totals');
}

export function getAttachments(messageId: string): Promise<Attachment[]> {
  return invoke<Attachment[]>('get_attachments', { messageId });
}

/**
 * Ends the provider request of the conversation's streamed reply; the core
 * stores what had arrived, marked stopped, and ends the stream with a
 * `stream_end` carrying `stopped`. Answers whether a reply was under way.
 */
export function stopStreaming(conversationId: string): Promise<boolean> {
  return invoke<boolean>('stop_streaming', { conversationId });
}

/** Completes after the stream has ended (its events arrive through `listen`, see ./events). */
export function sendMessageStreaming(conversationId: string, message: string, model: string): Promise<void> {
  return invoke<null>('send_message_streaming', { conversationId, message, model }).then(() => undefined);
}

/** `images` are data URLs; the reply is stored by the core and read with `getMessages`. */
export function sendMessageWithImages(
  conversationId: string,
  message: string,
  images: string[],
  model: string,
): Promise<void> {
  return invoke<null>('send_message_with_images', { conversationId, message, images, model }).then(
    () => undefined,
  );
}

/** `fileDataBase64` is a data URL (or plain Base64). */
export function saveAttachment(messageId: string, fileName: string, fileDataBase64: string): Promise<void> {
  return invoke<null>('save_attachment', { messageId, fileName, fileDataBase64 }).then(() => undefined);
}

/** `audioBase64` is plain Base64 without a data-URL prefix; resolves with the transcript. */
export function transcribeAudio(audioBase64: string): Promise<string> {
  return invoke<string>('transcribe_audio', { audioBase64 });
}

export function generateMemory(conversationId: string): Promise<void> {
  return invoke<null>('generate_memory', { conversationId }).then(() => undefined);
}

/** Oldest first. */
export function getMemories(conversationId: string): Promise<Memory[]> {
  return invoke<Memory[]>('get_memories', { conversationId });
}

export function updateMemory(id: string, content: string): Promise<void> {
  return invoke<null>('update_memory', { id, content }).then(() => undefined);
}

export function deleteMemory(id: string): Promise<void> {
  return invoke<null>('delete_memory', { id }).then(() => undefined);
}

export function toggleMemoryActive(id: string, isActive: boolean): Promise<void> {
  return invoke<null>('toggle_memory_active', { id, isActive }).then(() => undefined);
}

/** "Remember everywhere": a pinned memory is recalled in every conversation. */
export function setMemoryPinned(id: string, isPinned: boolean): Promise<void> {
  return invoke<null>('set_memory_pinned', { id, isPinned }).then(() => undefined);
}

/** A memory of any conversation, with that conversation's title. */
export interface MemoryWithTitle extends Memory {
  conversation_title: string | null;
}

/** Every memory (or every pinned one), newest first, without embeddings. */
export function getAllMemories(pinnedOnly: boolean): Promise<MemoryWithTitle[]> {
  return invoke<MemoryWithTitle[]>('get_all_memories', { pinnedOnly });
}

// ---- What each reply recalled ----

/** One memory a reply recalled, as it was sent, with the memory as it is now. */
export interface Recall {
  memory_id: string;
  /** Its place in the system prompt, from 1. */
  rank: number;
  similarity: number;
  /** The text as sent; null once the memory was deleted (its text is not kept). */
  content: string | null;
  /** A pinned memory of another conversation. */
  from_elsewhere: boolean;
  /** The memory today, or null when it has been deleted since. */
  memory: { is_active: boolean; is_pinned: boolean; conversation_id: string | null } | null;
}

export interface ReplyRecalls {
  message_id: string;
  recalls: Recall[];
}

/** Every reply of the conversation that kept what it recalled, oldest first. */
export function getReplyRecalls(conversationId: string): Promise<ReplyRecalls[]> {
  return invoke<ReplyRecalls[]>('get_reply_recalls', { conversationId });
}

export interface ReplyPrompt {
  message_id: string;
  /** The system prompt as sent, rebuilt from what the reply kept. */
  system_prompt: string;
  /** False when a recalled memory was deleted since: its text is not in the prompt shown. */
  complete: boolean;
  recalls: Recall[];
  /** The custom instructions it was sent with, and where they came from; null when none. */
  instructions?: SentInstructions | null;
}

export interface SentInstructions {
  answer_style: string;
  about_user: string;
  source: 'settings' | 'conversation';
}

export function getReplyPrompt(messageId: string): Promise<ReplyPrompt> {
  return invoke<ReplyPrompt>('get_reply_prompt', { messageId });
}

// ---- Search ----

/** A stretch of a snippet; marked pieces are the matched words. Drawn as text. */
export interface SnippetPiece {
  text: string;
  marked: boolean;
}

export interface MessageSearchHit {
  messageId: string;
  conversationId: string;
  conversationTitle: string;
  role: Role;
  /** Seconds since the epoch. */
  timestamp: number;
  snippet: SnippetPiece[];
}

export interface MemorySearchHit {
  memoryId: string;
  conversationId: string | null;
  conversationTitle: string | null;
  createdAt: number;
  snippet: SnippetPiece[];
}

export interface SearchResults {
  messages: MessageSearchHit[];
  memories: MemorySearchHit[];
}

/** Messages and memories matching what the user typed (any text), best first, at most `limit` of each. */
export function searchHistory(query: string, limit: number): Promise<SearchResults> {
  return invoke<SearchResults>('search_history', { query, limit });
}

export interface MemorySource {
  conversationId: string;
  firstIndex: number;
  lastIndex: number;
  firstMessageId: string;
  lastMessageId: string;
}

/** The stretch of messages a memory was made from, or null when it cannot be told. */
export function getMemorySource(memoryId: string): Promise<MemorySource | null> {
  return invoke<MemorySource | null>('get_memory_source', { memoryId });
}

export type Provider = 'openai';

/** The stored key, or null when none is stored. */
export function getApiKey(provider: Provider): Promise<string | null> {
  return invoke<string | null>('get_api_key', { provider });
}

/** The core trims the key before storing it. */
export function saveApiKey(provider: Provider, key: string): Promise<void> {
  return invoke<null>('save_api_key', { provider, key }).then(() => undefined);
}

/** Where the core keeps its data. */
export interface DataLocation {
  data_dir: string;
  database_file: string;
}

export function getDataDir(): Promise<DataLocation> {
  return invoke<DataLocation>('get_data_dir');
}

/** Deletes every conversation with its messages, memories and attachment files; the API key stays. */
export function clearAllData(): Promise<void> {
  return invoke<null>('clear_all_data').then(() => undefined);
}

export interface ExportSummary {
  path: string;
  conversations: number;
  messages: number;
}

/** Writes every conversation into one JSON file at `path` (an absolute path). */
export function exportAllData(path: string): Promise<ExportSummary> {
  return invoke<ExportSummary>('export_all_data', { path });
}

/** Asks the user where to export, with the system's save dialog; null when cancelled. */
export function chooseExportPath(): Promise<string | null> {
  return invoke<string | null>('choose_export_path');
}

/** Read by the core once at start (environment or `interface.json` in the data folder). */
/** The user's stored preferences (preferences.json in the data folder). */
export interface Preferences {
  default_model: string;
  auto_memories: boolean;
  appearance: Appearance;
  /** Custom instructions for every conversation without its own ("" when none). */
  answer_style?: string;
  about_user?: string;
}

/** The window's look: the desktop's colour scheme, or always light or dark. */
export type Appearance = 'system' | 'light' | 'dark';

export function getPreferences(): Promise<Preferences> {
  return invoke<Preferences>('get_preferences');
}

export function setDefaultModel(model: string): Promise<Preferences> {
  return invoke<Preferences>('set_default_model', { model });
}

export function setAutoMemories(enabled: boolean): Promise<Preferences> {
  return invoke<Preferences>('set_auto_memories', { enabled });
}

export function setAppearance(appearance: Appearance): Promise<Preferences> {
  return invoke<Preferences>('set_appearance', { appearance });
}

export interface InterfaceSettings {
  /** Where the support form posts its reports; null when none is configured. */
  support_endpoint: string | null;
  /** The address offered when a report cannot be sent; null when none is configured. */
  support_contact: string | null;
  /** The provider's page where keys are made. */
  key_page_url: string;
}

export function getInterfaceSettings(): Promise<InterfaceSettings> {
  return invoke<InterfaceSettings>('get_interface_settings');
}

// ---- Stream events ----

export interface StreamChunkPayload {
  conversation_id: string;
  chunk: string;
}

export interface StreamEndPayload {
  conversation_id: string;
  full_response?: string;
  /** True when the user's Stop ended the reply; it was stored as far as it came. */
  stopped?: boolean;
}

export interface StreamErrorPayload {
  conversation_id: string;
  error: string;
}

export interface StreamEvents {
  stream_chunk: StreamChunkPayload;
  stream_end: StreamEndPayload;
  stream_error: StreamErrorPayload;
  import_progress: ImportSummary;
  memory_proposal_progress: ProposalProgress;
  color_scheme_changed: ColorSchemePayload;
}

/** One reason something was left out of an import, with how often. */
export interface ImportLeftOut {
  reason: string;
  count: number;
}

/** The counts of an import, sent as progress while it runs and as its answer at the end. */
export interface ImportSummary {
  imported: number;
  updated: number;
  alreadyImported: number;
  messages: number;
  images: number;
  repairedText: number;
  leftOut: ImportLeftOut[];
  cancelled: boolean;
  /** Why the import stopped early; what was counted before stays imported. */
  stoppedBy: string | null;
  bytesRead: number;
  bytesTotal: number;
}

/** Asks the user for a ChatGPT export (ZIP or conversations.json) with the system's open dialog; null when cancelled. */
export function chooseImportFile(): Promise<string | null> {
  return invoke<string | null>('choose_import_file');
}

/** Imports the export at `path`; progress arrives as `import_progress` events. */
export function importConversations(path: string): Promise<ImportSummary> {
  return invoke<ImportSummary>('import_conversations', { path });
}

/** Asks the running import to stop after the conversation it is writing; false when none runs. */
export function cancelImport(): Promise<boolean> {
  return invoke<boolean>('cancel_import');
}

// ---- The desktop (answered by the window, not the core) ----

/**
 * Puts text on the desktop's clipboard. The window does it: the page's own
 * clipboard API needs a user gesture the keyboard shortcuts and tests do not
 * always carry.
 */
export function copyToClipboard(text: string): Promise<void> {
  return invoke<null>('copy_to_clipboard', { text }).then(() => undefined);
}

/** The chat pane's share of the width (percent) the window remembered, or null for the usual split. */
export function storedPaneSplit(): number | null {
  const share = typeof window === 'undefined' ? undefined : window.quilloWindowLayout?.chatPane;
  if (typeof share !== 'number' || !Number.isFinite(share)) return null;
  return Math.min(80, Math.max(30, share));
}

/** The stored look and the desktop's scheme as the window started (before the page's first paint). */
export function startingAppearance(): { choice: Appearance; systemDark: boolean } {
  const given = typeof window === 'undefined' ? undefined : window.quilloAppearance;
  const choice = given?.choice === 'light' || given?.choice === 'dark' ? given.choice : 'system';
  return { choice, systemDark: given?.systemDark === true };
}

/** Tells the window the look the user chose (stored by the core), so its own colours follow. */
export function setWindowAppearance(choice: Appearance): Promise<void> {
  return invoke<null>('set_window_appearance', { choice }).then(() => undefined);
}

/** The desktop's colour scheme changed: `dark` when it now prefers dark. */
export interface ColorSchemePayload {
  dark: boolean;
}

/** Tells the window where the user left the split, so the next start opens with it. */
export function savePaneSplit(chat: number): Promise<void> {
  return invoke<null>('save_pane_split', { chat }).then(() => undefined);
}

// ---- Memories proposed from imported conversations ----

/**
 * Memories proposed from imported conversations: the latest request's counts
 * (by conversation), sent as `memory_proposal_progress` events while it runs.
 */
export interface ProposalProgress {
  running: boolean;
  /** Why the last run ended ("Done", "Cancelled", "Stopped: …"); empty before any. */
  message: string;
  total: number;
  done: number;
  failed: number;
  pending: number;
  cancelled: number;
  /** Memories proposed in the latest request. */
  proposed: number;
  /** Imported conversations that "Propose memories" would go through. */
  unproposed: number;
  /** Memories waiting for review, in every conversation. */
  toReview: number;
}

/** Starts proposing memories from every imported conversation not yet proposed. */
export function proposeMemories(): Promise<ProposalProgress> {
  return invoke<ProposalProgress>('propose_memories');
}

/** Stops the proposals after the stretch under way; false when none ran. */
export function cancelMemoryProposals(): Promise<boolean> {
  return invoke<boolean>('cancel_memory_proposals');
}

export function getMemoryProposals(): Promise<ProposalProgress> {
  return invoke<ProposalProgress>('get_memory_proposals');
}

/** Switches a memory to review on and clears its mark. */
export function keepMemory(id: string): Promise<void> {
  return invoke<null>('keep_memory', { id }).then(() => undefined);
}

/** Deletes a memory to review. */
export function discardMemory(id: string): Promise<void> {
  return invoke<null>('discard_memory', { id }).then(() => undefined);
}

/** Keeps every memory to review of the conversation (null: of every conversation); answers how many. */
export function keepAllMemories(conversationId: string | null): Promise<number> {
  return invoke<number>('keep_all_memories', { conversationId: conversationId ?? '' });
}

/** Discards every memory to review of the conversation (null: of every conversation); answers how many. */
export function discardAllMemories(conversationId: string | null): Promise<number> {
  return invoke<number>('discard_all_memories', { conversationId: conversationId ?? '' });
}

// ---- Custom instructions ----

/** The two texts of custom instructions ("" for one left empty). */
export interface InstructionTexts {
  answer_style: string;
  about_user: string;
}

/** A conversation's own instructions (null: it follows the settings) and the settings' texts. */
export interface ConversationInstructions {
  conversation: InstructionTexts | null;
  settings: InstructionTexts;
}

/** Stored with the preferences; answers all of them. Each text at most 1,500 characters. */
export function setCustomInstructions(answerStyle: string, aboutUser: string): Promise<Preferences> {
  return invoke<Preferences>('set_custom_instructions', { answerStyle, aboutUser });
}

export function getConversationInstructions(conversationId: string): Promise<ConversationInstructions> {
  return invoke<ConversationInstructions>('get_conversation_instructions', { conversationId });
}

/** The conversation's own instructions, used instead of the settings' (both empty: none here). */
export function setConversationInstructions(
  conversationId: string,
  answerStyle: string,
  aboutUser: string,
): Promise<ConversationInstructions> {
  return invoke<ConversationInstructions>('set_conversation_instructions', { conversationId, answerStyle, aboutUser });
}

/** Back to the settings' instructions. */
export function clearConversationInstructions(conversationId: string): Promise<ConversationInstructions> {
  return invoke<ConversationInstructions>('clear_conversation_instructions', { conversationId });
}

// ---- Versions of a reply ----

/** A reply asked again: the version shown (from 1) and how many there are. */
export interface ReplyVersions {
  message_id: string;
  shown: number;
  count: number;
}

/**
 * Asks the provider again for the conversation's newest reply (streamed like
 * a send: its events arrive through `listen`). Completes once the new
 * version is stored and shown.
 */
export function regenerateReply(conversationId: string, messageId: string, model: string): Promise<ReplyVersions> {
  return invoke<ReplyVersions>('regenerate_reply', { conversationId, messageId, model });
}

/** Shows another version of a reply; the one shown is what later turns and memories read. */
export function showReplyVersion(
  messageId: string,
  version: number,
): Promise<ReplyVersions & { message: Message }> {
  return invoke<ReplyVersions & { message: Message }>('show_reply_version', { messageId, version });
}

/** The replies of the conversation that have more than one version. */
export function getReplyVersions(conversationId: string): Promise<ReplyVersions[]> {
  return invoke<ReplyVersions[]>('get_reply_versions', { conversationId });
}

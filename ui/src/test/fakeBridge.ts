// A stand-in for the shell's `window.quillo`, backed by an in-memory core
// that answers the conversation and message commands. Tests replace single
// commands with `on()` to make them fail or hold their answer.
import type {
  Attachment,
  Conversation,
  InterfaceSettings,
  Memory,
  Message,
  QuilloBridge,
  ReplyRecalls,
} from '../lib/bridge';

type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown;

export interface Call {
  command: string;
  args: Args;
}

export class FakeBridge implements QuilloBridge {
  readonly calls: Call[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();

  on(command: string, handler: Handler): this {
    this.handlers.set(command, handler);
    return this;
  }

  invoke = (command: string, args: Args = {}): Promise<unknown> => {
    this.calls.push({ command, args });
    const handler = this.handlers.get(command);
    if (!handler) return Promise.reject(`Unknown command: ${command}`);
    try {
      return Promise.resolve(handler(args)).then((value) => structuredClone(value));
    } catch (failure) {
      return Promise.reject(failure);
    }
  };

  listen = (event: string, handler: (payload: unknown) => void): (() => void) => {
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler);
    this.listeners.set(event, set);
    return () => set.delete(handler);
  };

  emit(event: string, payload: unknown) {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  argsOf(command: string): Args[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  install(): this {
    window.quillo = this;
    return this;
  }
}

export interface CoreData {
  conversations?: Conversation[];
  messages?: Record<string, Message[]>;
  attachments?: Record<string, Attachment[]>;
  /** Per conversation id, oldest first. */
  memories?: Record<string, Memory[]>;
  /** Per conversation id: what its replies recalled (`get_reply_recalls`). */
  recalls?: Record<string, ReplyRecalls[]>;
  /** Stored API keys by provider. */
  apiKeys?: Record<string, string>;
  dataDir?: string;
  /** The stored preferences; by default the core's defaults. */
  preferences?: {
    default_model: string;
    auto_memories: boolean;
    appearance?: 'system' | 'light' | 'dark';
    answer_style?: string;
    about_user?: string;
  };
  /** What `get_interface_settings` answers; by default nothing configured. */
  interfaceSettings?: Partial<InterfaceSettings>;
}

/** A bridge whose core keeps conversations, messages and attachments in memory. */
export function fakeCore(data: CoreData = {}): FakeBridge {
  let conversations = [...(data.conversations ?? [])];
  const messages = { ...(data.messages ?? {}) };
  const attachments = { ...(data.attachments ?? {}) };
  const memories: Record<string, Memory[]> = {};
  for (const [id, list] of Object.entries(data.memories ?? {})) memories[id] = [...list];
  const apiKeys = { ...(data.apiKeys ?? {}) };
  const dataDir = data.dataDir ?? '/home/user/.local/share/com.quillo.app';
  let nextId = 1;
  const preferences = {
    default_model: 'gpt-4o-mini',
    auto_memories: true,
    appearance: 'system',
    answer_style: '',
    about_user: '',
    ...data.preferences,
  };
  // A conversation's own instructions; versions of replies as the core keeps
  // them: the message holds the version shown, the others are kept aside.
  const ownInstructions: Record<string, { answer_style: string; about_user: string }> = {};
  const versions: Record<string, { shown: number; texts: string[] }> = {};
  const versionAnswer = (messageId: string) => ({
    message_id: messageId,
    shown: versions[messageId]?.shown ?? 1,
    count: versions[messageId]?.texts.length ?? 1,
  });
  const instructionAnswer = (conversationId: string) => ({
    conversation: ownInstructions[conversationId] ?? null,
    settings: { answer_style: preferences.answer_style, about_user: preferences.about_user },
  });
  const tooLong = (answerStyle: unknown, aboutUser: unknown) =>
    [...String(answerStyle).trim()].length > 1500 || [...String(aboutUser).trim()].length > 1500;
  const eachMemory = (id: unknown, change: (m: Memory) => Memory) => {
    for (const key of Object.keys(memories)) memories[key] = memories[key].map((m) => (m.id === id ? change(m) : m));
  };

  return new FakeBridge()
    .on('get_conversations', () => [...conversations].sort((a, b) => b.updated_at - a.updated_at))
    .on('create_conversation', ({ title }) => {
      const now = 1_800_000_000 + nextId;
      const created = conversation(`new-${nextId++}`, String(title), now);
      conversations = [created, ...conversations];
      return created;
    })
    .on('rename_conversation', ({ id, title }) => {
      const name = String(title).trim();
      if (name === '') return Promise.reject("A conversation's name cannot be blank");
      const found = conversations.find((c) => c.id === id);
      if (!found) return Promise.reject('That conversation no longer exists');
      const renamed = { ...found, title: name };
      conversations = conversations.map((c) => (c.id === id ? renamed : c));
      return renamed;
    })
    .on('copy_to_clipboard', () => null)
    .on('save_pane_split', () => null)
    .on('delete_conversation', ({ id }) => {
      conversations = conversations.filter((c) => c.id !== id);
      delete messages[String(id)];
      return null;
    })
    .on('get_messages', ({ conversationId }) => messages[String(conversationId)] ?? [])
    .on('get_usage_totals', () => {
      const totals = { input_tokens: 0, output_tokens: 0, requests: 0 };
      for (const { id } of conversations) {
        for (const { role, content } of messages[id] ?? []) {
          const tokens = Math.ceil(content.length / 4);
          if (role === 'user') totals.input_tokens += tokens;
          if (role === 'assistant') {
            totals.output_tokens += tokens;
            totals.requests += 1;
          }
        }
      }
      return totals;
    })
    .on('get_attachments', ({ messageId }) => attachments[String(messageId)] ?? [])
    .on('get_memories', ({ conversationId }) => memories[String(conversationId)] ?? [])
    .on('get_reply_recalls', ({ conversationId }) => data.recalls?.[String(conversationId)] ?? [])
    .on('generate_memory', ({ conversationId }) => {
      const id = String(conversationId);
      if ((messages[id] ?? []).length < 2) throw 'Not enough messages to generate a memory';
      const made = memory(`mem-new-${nextId++}`, id, `Summary ${nextId}`);
      memories[id] = [...(memories[id] ?? []), made];
      return made;
    })
    .on('update_memory', ({ id, content }) => {
      eachMemory(id, (m) => ({ ...m, content: String(content) }));
      return null;
    })
    .on('toggle_memory_active', ({ id, isActive }) => {
      eachMemory(id, (m) => ({ ...m, is_active: Boolean(isActive), to_review: false }));
      return null;
    })
    .on('delete_memory', ({ id }) => {
      for (const key of Object.keys(memories)) memories[key] = memories[key].filter((m) => m.id !== id);
      return null;
    })
    // No proposals run in the fake core; it counts the memories to review.
    .on('get_memory_proposals', () => ({
      running: false,
      message: '',
      total: 0,
      done: 0,
      failed: 0,
      pending: 0,
      cancelled: 0,
      proposed: 0,
      unproposed: 0,
      toReview: Object.values(memories).flat().filter((m) => m.to_review).length,
    }))
    // Proposed memories: only those still to review may be kept or discarded.
    .on('keep_memory', ({ id }) => {
      if (!decideToReview((m) => m.id === id, true)) throw 'This memory is not waiting for review';
      return null;
    })
    .on('discard_memory', ({ id }) => {
      if (!decideToReview((m) => m.id === id, false)) throw 'This memory is not waiting for review';
      return null;
    })
    .on('keep_all_memories', ({ conversationId }) =>
      decideToReview((m) => conversationId === '' || m.conversation_id === conversationId, true),
    )
    .on('discard_all_memories', ({ conversationId }) =>
      decideToReview((m) => conversationId === '' || m.conversation_id === conversationId, false),
    )
    .on('get_api_key', ({ provider }) => apiKeys[String(provider)] ?? null)
    .on('save_api_key', ({ provider, key }) => {
      apiKeys[String(provider)] = String(key).trim();
      return null;
    })
    .on('get_data_dir', () => ({ data_dir: dataDir, database_file: `${dataDir}/quillo_default.db` }))
    .on('choose_export_path', () => null)
    .on('stop_streaming', () => true)
    .on('export_all_data', ({ path }) => ({
      path,
      conversations: conversations.length,
      messages: Object.values(messages).reduce((sum, list) => sum + list.length, 0),
    }))
    .on('clear_all_data', () => {
      conversations = [];
      for (const id of Object.keys(messages)) delete messages[id];
      for (const id of Object.keys(attachments)) delete attachments[id];
      for (const id of Object.keys(memories)) delete memories[id];
      return null;
    })
    .on('get_preferences', () => ({ ...preferences }))
    .on('set_default_model', ({ model }) => {
      preferences.default_model = String(model);
      return { ...preferences };
    })
    .on('set_auto_memories', ({ enabled }) => {
      preferences.auto_memories = Boolean(enabled);
      return { ...preferences };
    })
    .on('set_appearance', ({ appearance }) => {
      if (appearance !== 'system' && appearance !== 'light' && appearance !== 'dark') {
        throw 'The appearance must be system, light or dark';
      }
      preferences.appearance = appearance;
      return { ...preferences };
    })
    .on('set_window_appearance', () => null)
    .on('set_custom_instructions', ({ answerStyle, aboutUser }) => {
      if (tooLong(answerStyle, aboutUser)) return Promise.reject('“How should Quillo answer?” is too long');
      preferences.answer_style = String(answerStyle).trim();
      preferences.about_user = String(aboutUser).trim();
      return { ...preferences };
    })
    .on('get_conversation_instructions', ({ conversationId }) => instructionAnswer(String(conversationId)))
    .on('set_conversation_instructions', ({ conversationId, answerStyle, aboutUser }) => {
      if (tooLong(answerStyle, aboutUser)) return Promise.reject('“How should Quillo answer?” is too long');
      ownInstructions[String(conversationId)] = {
        answer_style: String(answerStyle).trim(),
        about_user: String(aboutUser).trim(),
      };
      return instructionAnswer(String(conversationId));
    })
    .on('clear_conversation_instructions', ({ conversationId }) => {
      delete ownInstructions[String(conversationId)];
      return instructionAnswer(String(conversationId));
    })
    .on('get_reply_versions', ({ conversationId }) =>
      (messages[String(conversationId)] ?? []).filter((m) => versions[m.id]).map((m) => versionAnswer(m.id)),
    )
    // Sends no stream events (tests emit them); the new text is "again N".
    .on('regenerate_reply', ({ conversationId, messageId }) => {
      const list = messages[String(conversationId)] ?? [];
      const last = list[list.length - 1];
      if (!last || last.id !== messageId || last.role !== 'assistant') {
        return Promise.reject('Only the newest reply can be asked again');
      }
      const kept = versions[last.id] ?? { shown: 1, texts: [last.content] };
      kept.texts.push(`again ${kept.texts.length}`);
      kept.shown = kept.texts.length;
      versions[last.id] = kept;
      messages[String(conversationId)] = [...list.slice(0, -1), { ...last, content: kept.texts[kept.shown - 1] }];
      return versionAnswer(last.id);
    })
    .on('show_reply_version', ({ messageId, version }) => {
      const kept = versions[String(messageId)];
      const number = Number(version);
      if (!kept || number < 1 || number > kept.texts.length) return Promise.reject('This reply has no such version');
      kept.shown = number;
      for (const id of Object.keys(messages)) {
        messages[id] = messages[id].map((m) => (m.id === messageId ? { ...m, content: kept.texts[number - 1] } : m));
      }
      const shown = Object.values(messages).flat().find((m) => m.id === messageId);
      return { ...versionAnswer(String(messageId)), message: shown };
    })
    .on('get_interface_settings', () => ({ ...DEFAULT_INTERFACE_SETTINGS, ...data.interfaceSettings }))
    // The message turns store both messages, as the core does; the streamed
    // one sends no events (tests emit them).
    .on('send_message_streaming', ({ conversationId, message: text }) => {
      storeTurn(String(conversationId), String(text), 'reply');
      return null;
    })
    .on('send_message_with_images', ({ conversationId, message: text, images }) => {
      const count = Array.isArray(images) ? images.length : 0;
      storeTurn(String(conversationId), `${String(text)} [📎 ${count} image(s) attached]`, 'vision reply');
      return 'vision reply';
    })
    .on('save_attachment', ({ messageId, fileName }) => {
      const id = String(messageId);
      attachments[id] = [...(attachments[id] ?? []), attachment(`att-${nextId++}`, id, String(fileName))];
      return null;
    });

  function decideToReview(which: (m: Memory) => boolean, keep: boolean): number {
    let changed = 0;
    for (const key of Object.keys(memories)) {
      memories[key] = memories[key].flatMap((m) => {
        if (!m.to_review || !which(m)) return [m];
        changed += 1;
        return keep ? [{ ...m, is_active: true, to_review: false }] : [];
      });
    }
    return changed;
  }

  function storeTurn(conversationId: string, text: string, reply: string) {
    const list = messages[conversationId] ?? [];
    messages[conversationId] = [
      ...list,
      message(`m-${nextId++}`, conversationId, 'user', text),
      message(`m-${nextId++}`, conversationId, 'assistant', reply),
    ];
  }
}

export function memory(id: string, conversationId: string, content: string, createdAt = 1_700_000_000): Memory {
  return {
    id,
    content,
    embedding: null,
    source_message_id: null,
    conversation_id: conversationId,
    created_at: createdAt,
    last_message_index: null,
    is_active: true,
    to_review: false,
  };
}

export const DEFAULT_INTERFACE_SETTINGS: InterfaceSettings = {
  support_endpoint: null,
  support_contact: null,
  key_page_url: 'https://platform.openai.com/api-keys',
};

export function conversation(id: string, title: string, updatedAt = 1_700_000_000): Conversation {
  return { id, title, created_at: updatedAt - 100, updated_at: updatedAt };
}

export function message(id: string, conversationId: string, role: Message['role'], content: string): Message {
  return { id, conversation_id: conversationId, role, content, timestamp: 1_700_000_000 };
}

export function attachment(id: string, messageId: string, fileName: string): Attachment {
  return {
    id,
    message_id: messageId,
    file_path: `/data/attachments/${id}.png`,
    file_name: fileName,
    mime_type: 'image/png',
    file_size: 1234,
    thumbnail_data: `data:image/jpeg;base64,${btoa(fileName)}`,
    created_at: 1_700_000_000,
  };
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

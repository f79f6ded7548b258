import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createChatScreen, type ChatScreen } from '../../../app/chat-screen';
import {
  conversation,
  deferred,
  fakeCore,
  message,
  type Deferred,
  type FakeBridge,
} from '../../../test/fakeBridge';
import type { Message } from '../../../lib/bridge';
import { MAX_ATTACHMENT_BYTES } from '../lib/files';
import { composerKeyAction } from '../lib/keys';
import { shownContent } from '../../../app/screen-state';
import { CONFIGURE_KEY_TEXT, createSendController, type SendController } from './send-controller';
import { WAITING_TEXTS, rotateWaitingTexts } from './waiting-texts';

const RATE_LIMIT =
  '⚠️ OpenAI Rate Limit: Too many requests. Please wait 1-2 minutes and try again. Check your usage at platform.openai.com/usage';

let bridge: FakeBridge;
let chat: ChatScreen;
let sender: SendController;
let clock: number;

function setUp(core: FakeBridge = fakeCore()) {
  bridge = core.install();
  chat = createChatScreen({ confirm: () => true });
  clock = 1_750_000_000_000;
  sender = createSendController(chat, { now: () => clock });
  return chat;
}

const state = () => chat.screen.get();
const shown = () => state().messages.map((m) => [m.id, m.role, shownContent(state(), m)]);
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

/** Holds the streaming command open until the test resolves or rejects it. */
function holdStreaming(): Deferred<null>[] {
  const held: Deferred<null>[] = [];
  bridge.on('send_message_streaming', () => {
    const call = deferred<null>();
    held.push(call);
    return call.promise;
  });
  return held;
}

async function until(condition: () => boolean) {
  for (let i = 0; i < 200 && !condition(); i++) await flush();
  expect(condition()).toBe(true);
}

function file(name: string, type: string, size: number, content = name): File {
  const made = new File([content], name, { type });
  Object.defineProperty(made, 'size', { value: size });
  return made;
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

afterEach(() => chat?.dispose());

describe('a streamed send', () => {
  it('creates the first conversation, streams into its placeholder, then shows the stored messages', async () => {
    setUp();
    const held = holdStreaming();
    // A load of the new conversation that answers late must not replace the placeholders.
    const lateLoads: Deferred<unknown>[] = [];
    bridge.on('get_messages', () => {
      const answer = deferred<unknown>();
      lateLoads.push(answer);
      return answer.promise;
    });
    chat.screen.set({ inputText: '  Hello there  ', selectedModel: 'gpt-4o' });

    const sending = sender.send();
    await until(() => held.length === 1);

    // Steps 3, 4 and 6: the conversation, the emptied composer, the placeholders.
    expect(bridge.argsOf('create_conversation')).toEqual([{ title: 'New Conversation' }]);
    expect(state().currentConversationId).toBe('new-1');
    expect(state().inputText).toBe('');
    for (const load of lateLoads.splice(0)) load.resolve([message('stored-user', 'new-1', 'user', 'Hello there')]);
    await flush();
    expect(state().messages).toEqual([
      { id: `temp-${clock}`, conversation_id: 'new-1', role: 'user', content: '  Hello there  ', timestamp: clock },
      { id: `temp-assistant-${clock}`, conversation_id: 'new-1', role: 'assistant', content: '', timestamp: clock },
    ]);
    expect(state()).toMatchObject({
      isStreaming: true,
      isLoading: false,
      streamingMessageId: `temp-assistant-${clock}`,
      streamBuffer: '',
    });
    expect(state().stopStreaming).toBeTypeOf('function');
    expect(bridge.argsOf('send_message_streaming')).toEqual([
      { conversationId: 'new-1', message: '  Hello there  ', model: 'gpt-4o' },
    ]);
    expect(['stream_chunk', 'stream_end', 'stream_error'].map((e) => bridge.listenerCount(e))).toEqual([1, 1, 1]);

    // Chunks of this conversation are appended in order; others are ignored.
    bridge.emit('stream_chunk', { conversation_id: 'new-1', chunk: 'Hi' });
    bridge.emit('stream_chunk', { conversation_id: 'other', chunk: 'NOT OURS' });
    bridge.emit('stream_chunk', { conversation_id: 'new-1', chunk: '' });
    bridge.emit('stream_chunk', { conversation_id: 'new-1', chunk: ', you' });
    expect(shown()[1]).toEqual([`temp-assistant-${clock}`, 'assistant', 'Hi, you']);
    expect(state().streamBuffer).toBe('Hi, you');

    // The core stores the turn and ends the stream; then the command answers.
    bridge.on('get_messages', () => [
      message('stored-user', 'new-1', 'user', 'Hello there'),
      message('stored-reply', 'new-1', 'assistant', 'Hi, you'),
    ]);
    const loadsBefore = bridge.argsOf('get_messages').length;
    bridge.emit('stream_end', { conversation_id: 'other' });
    expect(bridge.listenerCount('stream_chunk')).toBe(1);
    bridge.emit('stream_end', { conversation_id: 'new-1', full_response: 'Hi, you' });
    expect(['stream_chunk', 'stream_end', 'stream_error'].map((e) => bridge.listenerCount(e))).toEqual([0, 0, 0]);
    expect(state()).toMatchObject({ streamingMessageId: null, streamBuffer: '', stopStreaming: null });
    expect(state().memoryRefreshCounter).toBe(1);
    expect(bridge.argsOf('get_conversations')).toHaveLength(0);
    held[0].resolve(null);
    await sending;

    await flush();
    expect(bridge.argsOf('get_messages').slice(loadsBefore)).toEqual([{ conversationId: 'new-1' }]);
    expect(bridge.argsOf('get_conversations')).toHaveLength(1); // step 9
    expect(shown()).toEqual([
      ['stored-user', 'user', 'Hello there'],
      ['stored-reply', 'assistant', 'Hi, you'],
    ]);
    expect(state()).toMatchObject({ isStreaming: false, isLoading: false });
  });

  it('replaces the placeholders with the stored turn after stream_end', async () => {
    setUp(fakeCore({ conversations: [conversation('c', 'Chat')], messages: { c: [message('old', 'c', 'user', 'before')] } }));
    chat.screen.set({ currentConversationId: 'c', messages: [message('old', 'c', 'user', 'before')], inputText: 'next' });
    bridge.on('send_message_streaming', ({ conversationId }) => {
      bridge.emit('stream_chunk', { conversation_id: conversationId, chunk: 'streamed' });
      bridge.emit('stream_end', { conversation_id: conversationId, full_response: 'streamed' });
      return null;
    });
    await sender.send();
    await flush();
    expect(bridge.argsOf('create_conversation')).toEqual([]);
    expect(bridge.argsOf('get_messages')).toEqual([{ conversationId: 'c' }]);
    expect(shown()).toEqual([['old', 'user', 'before']]);
  });

  it('streams into a conversation of 10,000 messages without reading or copying its message list', async () => {
    const stored = Array.from({ length: 10_000 }, (_, i) => message(`m${i}`, 'c', i % 2 === 0 ? 'user' : 'assistant', `text ${i}`));
    setUp(fakeCore({ conversations: [conversation('c', 'Chat')], messages: { c: stored } }));
    chat.screen.set({ currentConversationId: 'c', messages: stored, inputText: 'go on' });
    const held = holdStreaming();
    const sending = sender.send();
    await until(() => held.length === 1);

    // Every read of a message of the list while the fragments arrive is counted.
    let reads = 0;
    const list = new Proxy(state().messages, {
      get(target, key, receiver) {
        if (typeof key === 'string' && /^\d+$/.test(key)) reads++;
        return Reflect.get(target, key, receiver);
      },
    });
    chat.screen.set({ messages: list });
    const fragments = Array.from({ length: 1000 }, (_, i) => `w${i} `);
    for (const chunk of fragments) bridge.emit('stream_chunk', { conversation_id: 'c', chunk });
    expect(reads).toBe(0);
    expect(state().messages).toBe(list);
    const placeholder = list[10_001];
    expect(shownContent(state(), placeholder)).toBe(fragments.join(''));

    // At the end the text becomes the placeholder's own, before the stored turn is loaded.
    const load = deferred<unknown>();
    bridge.on('get_messages', () => load.promise);
    bridge.emit('stream_end', { conversation_id: 'c', full_response: fragments.join('') });
    expect(state().streamingMessageId).toBeNull();
    expect(state().messages).toHaveLength(10_002);
    expect(state().messages[10_001]).toMatchObject({ id: placeholder.id, content: fragments.join('') });
    expect(state().messages[10_000]).toBe(list[10_000]);
    held[0].resolve(null);
    load.resolve([...stored, message('u', 'c', 'user', 'go on'), message('r', 'c', 'assistant', fragments.join(''))]);
    await sending;
    await until(() => state().messages.at(-1)?.id === 'r');
  });

  it('writes fragments into its own placeholder when another one has become the streaming one', async () => {
    setUp(fakeCore({ conversations: [conversation('c', 'Chat')] }));
    chat.screen.set({ currentConversationId: 'c', inputText: 'first' });
    const held = holdStreaming();
    const sending = sender.send();
    await until(() => held.length === 1);
    bridge.emit('stream_chunk', { conversation_id: 'c', chunk: 'A1' });
    // A newer placeholder takes over the streaming slot while this stream still runs.
    chat.screen.set((s) => ({
      messages: [...s.messages, message('newer', 'c', 'assistant', '')],
      streamingMessageId: 'newer',
      streamBuffer: '',
    }));
    bridge.emit('stream_chunk', { conversation_id: 'c', chunk: 'A2' });
    expect(shown()).toEqual([
      [`temp-${clock}`, 'user', 'first'],
      [`temp-assistant-${clock}`, 'assistant', 'A1A2'],
      ['newer', 'assistant', ''],
    ]);
    sender.stop();
    held[0].resolve(null);
    await sending;
  });

  it('does nothing for a blank text or while a send with images waits', async () => {
    setUp();
    for (const [inputText, isLoading] of [
      ['', false],
      [' \n\t ', false],
      ['hello', true],
    ] as const) {
      chat.screen.set({ inputText, isLoading });
      await sender.send();
    }
    expect(bridge.calls.map((c) => c.command)).toEqual([]);
  });

  it('starts one send only when Enter is pressed twice while the conversation is being created', async () => {
    setUp();
    const creating = deferred<unknown>();
    bridge.on('create_conversation', () => creating.promise);
    chat.screen.set({ inputText: 'twice' });
    const first = sender.send();
    const second = sender.send();
    creating.resolve(conversation('c', 'New Conversation'));
    await Promise.all([first, second]);
    expect(bridge.argsOf('create_conversation')).toHaveLength(1);
    expect(bridge.argsOf('send_message_streaming')).toHaveLength(1);
  });
});

describe('a failed send', () => {
  it.each([
    { failure: 'No API key configured', notice: CONFIGURE_KEY_TEXT, settingsOpen: true, kept: 'hi' },
    { failure: new Error('No OpenAI API key configured'), notice: CONFIGURE_KEY_TEXT, settingsOpen: true, kept: 'hi' },
    { failure: 'Failed to create stream: connection refused', notice: 'Failed to create stream: connection refused', settingsOpen: false, kept: '' },
    { failure: 'no api key (lower case)', notice: 'no api key (lower case)', settingsOpen: false, kept: '' },
  ])('"$failure" shows "$notice"', async ({ failure, notice, settingsOpen, kept }) => {
    setUp(fakeCore({ conversations: [conversation('c', 'Chat')] }));
    chat.screen.set({ currentConversationId: 'c', inputText: 'hi', settingsInitialTab: 'preferences' });
    bridge.on('send_message_streaming', () => Promise.reject(failure));

    await sender.send();

    expect(shown()).toEqual([]);
    expect(state().errorMessage).toBe(notice);
    expect(state().settingsOpen).toBe(settingsOpen);
    expect(state().settingsInitialTab).toBe('preferences');
    expect(state()).toMatchObject({ isStreaming: false, isLoading: false, streamingMessageId: null, stopStreaming: null });
    // Without a key nothing was sent: the typed text is given back for after the key is set.
    expect(state().inputText).toBe(kept);
    expect(bridge.listenerCount('stream_chunk')).toBe(0);
    expect(console.error).toHaveBeenCalledWith('Failed to send message:', failure);
    expect(bridge.argsOf('get_conversations')).toEqual([]);
  });

  it('shows a stream_error, removes the assistant placeholder, then both when the command fails', async () => {
    setUp(fakeCore({ conversations: [conversation('c', 'Chat')] }));
    chat.screen.set({ currentConversationId: 'c', inputText: 'hi', errorMessage: 'old error' });
    const held = holdStreaming();
    const sending = sender.send();
    await until(() => held.length === 1);
    expect(state().errorMessage).toBeNull(); // step 2

    bridge.emit('stream_chunk', { conversation_id: 'c', chunk: 'partial' });
    bridge.emit('stream_error', { conversation_id: 'c', error: RATE_LIMIT });
    expect(shown()).toEqual([[`temp-${clock}`, 'user', 'hi']]);
    expect(state().errorMessage).toBe(RATE_LIMIT);
    expect(state()).toMatchObject({ isStreaming: false, streamingMessageId: null, streamBuffer: '', stopStreaming: null });
    expect(bridge.listenerCount('stream_end')).toBe(0);

    held[0].reject(RATE_LIMIT);
    await sending;
    expect(shown()).toEqual([]);
    expect(state().errorMessage).toBe(RATE_LIMIT);
    expect(bridge.argsOf('get_messages')).toEqual([]);
  });

  it('says "Failed to create conversation" and sends nothing when the conversation cannot be made', async () => {
    setUp();
    bridge.on('create_conversation', () => Promise.reject('database is locked'));
    chat.screen.set({ inputText: 'hello' });
    await sender.send();
    expect(state().errorMessage).toBe('Failed to create conversation');
    expect(console.error).toHaveBeenCalledWith('Failed to create conversation:', expect.any(Error));
    expect(state().inputText).toBe('hello');
    expect(bridge.argsOf('send_message_streaming')).toEqual([]);
    expect(shown()).toEqual([]);
  });
});

describe('stop', () => {
  it('asks the core to stop, marks the reply stopped at once and shows the stored reply when the stream ends', async () => {
    const stored: Message[] = [
      { id: 'u1', conversation_id: 'c', role: 'user', content: 'tell me', timestamp: 1 },
      { id: 'a1', conversation_id: 'c', role: 'assistant', content: 'Once upon', timestamp: 2, stopped: true },
    ];
    setUp(fakeCore({ conversations: [conversation('c', 'Chat')] }));
    chat.screen.set({ currentConversationId: 'c', inputText: 'tell me' });
    const held = holdStreaming();
    const sending = sender.send();
    await until(() => held.length === 1);
    bridge.emit('stream_chunk', { conversation_id: 'c', chunk: 'Once upon' });

    sender.stop();
    expect(bridge.argsOf('stop_streaming')).toEqual([{ conversationId: 'c' }]);
    expect(state()).toMatchObject({ isStreaming: false, streamingMessageId: null, streamBuffer: '', stopStreaming: null });
    expect(state().messages[1]).toMatchObject({ content: 'Once upon', stopped: true });
    // The listeners stay until the core has ended the stream.
    expect(bridge.listenerCount('stream_end')).toBe(1);

    bridge.on('get_messages', () => stored);
    bridge.emit('stream_end', { conversation_id: 'c', full_response: 'Once upon', stopped: true });
    expect(bridge.listenerCount('stream_chunk')).toBe(0);
    held[0].resolve(null);
    await sending;
    await until(() => state().messages.length === 2 && state().messages[1].id === 'a1');
    expect(state().messages[1]).toMatchObject({ content: 'Once upon', stopped: true });
  });

  it('still reports a failure of the stopped command', async () => {
    setUp(fakeCore({ conversations: [conversation('c', 'Chat')] }));
    chat.screen.set({ currentConversationId: 'c', inputText: 'tell me' });
    const held = holdStreaming();
    const sending = sender.send();
    await until(() => held.length === 1);
    sender.stop();
    held[0].reject('database is locked');
    await sending;
    expect(state().errorMessage).toBe('database is locked');
    expect(shown()).toEqual([]);
  });
});

describe('two sends on two conversations', () => {
  it('keeps each stream in its own placeholder and never lets the older send reset the newer one', async () => {
    setUp(fakeCore({ conversations: [conversation('one', 'One', 2), conversation('two', 'Two', 1)] }));
    const held = holdStreaming();
    chat.screen.set({ currentConversationId: 'one', inputText: 'first' });
    const first = sender.send();
    await until(() => held.length === 1);
    bridge.emit('stream_chunk', { conversation_id: 'one', chunk: 'A1' });
    sender.stop();

    // The user moves to the other conversation and sends there.
    chat.navigation.choose('two');
    await flush();
    clock += 5000;
    chat.screen.set({ inputText: 'second' });
    const second = sender.send();
    await until(() => held.length === 2);
    expect(shown()).toEqual([
      [`temp-${clock}`, 'user', 'second'],
      [`temp-assistant-${clock}`, 'assistant', ''],
    ]);

    // The first stream goes on in the core and ends; its send completes.
    bridge.emit('stream_chunk', { conversation_id: 'one', chunk: 'A2' });
    bridge.emit('stream_end', { conversation_id: 'one', full_response: 'A1A2' });
    held[0].resolve(null);
    await first;
    expect(state()).toMatchObject({ isStreaming: true, streamingMessageId: `temp-assistant-${clock}` });
    expect(state().currentConversationId).toBe('two');
    expect(bridge.argsOf('get_messages')).toEqual([{ conversationId: 'two' }]);

    bridge.emit('stream_chunk', { conversation_id: 'two', chunk: 'B1' });
    expect(shown()[1][2]).toBe('B1');
    bridge.emit('stream_end', { conversation_id: 'two', full_response: 'B1' });
    held[1].resolve(null);
    await second;
    expect(state()).toMatchObject({ isStreaming: false, isLoading: false });
  });
});

describe('switching conversations while a reply streams', () => {
  it('shows the chosen conversation once the database answers, never the streamed one', async () => {
    const otherMessages = [message('o1', 'other', 'user', 'other question')];
    setUp(fakeCore({ conversations: [conversation('s', 'Streaming', 2), conversation('other', 'Other', 1)] }));
    const held = holdStreaming();
    chat.screen.set({ currentConversationId: 's', inputText: 'stream please' });
    const sending = sender.send();
    await until(() => held.length === 1);

    // The core holds the database for the whole stream, so this load waits.
    const otherLoad = deferred<unknown>();
    bridge.on('get_messages', ({ conversationId }) => (conversationId === 'other' ? otherLoad.promise : []));
    chat.navigation.choose('other');
    bridge.emit('stream_chunk', { conversation_id: 's', chunk: 'streamed text' });
    expect(shown()).toEqual([]);
    bridge.emit('stream_end', { conversation_id: 's', full_response: 'streamed text' });
    held[0].resolve(null);
    await sending;
    otherLoad.resolve(otherMessages);
    await until(() => shown().length === 1);
    expect(shown()).toEqual([['o1', 'user', 'other question']]);
    expect(bridge.argsOf('get_messages')).toEqual([{ conversationId: 'other' }]);
  });
});

describe('a send with files', () => {
  const png = (name: string) => file(name, 'image/png', 4, 'PNG!');

  it('sends the images, stores each under its own name, and drops the PDF', async () => {
    setUp(fakeCore({ conversations: [conversation('c', 'Chat')] }));
    const files = [png('first.png'), file('notes.pdf', 'application/pdf', 7), png('second.png')];
    chat.screen.set({ currentConversationId: 'c', inputText: 'look', attachedFiles: files });
    const waiting = deferred<string>();
    bridge.on('send_message_with_images', () => waiting.promise);
    bridge.on('save_attachment', ({ fileName }) =>
      fileName === 'first.png' ? Promise.reject('Failed to save attachment to DB: disk full') : null,
    );

    const sending = sender.send();
    await until(() => bridge.argsOf('send_message_with_images').length === 1);
    expect(state().attachedFiles).toEqual([]);
    expect(state()).toMatchObject({ isLoading: true, isStreaming: false });
    const dataUrl = 'data:image/png;base64,' + btoa('PNG!');
    expect(bridge.argsOf('send_message_with_images')).toEqual([
      { conversationId: 'c', message: 'look', images: [dataUrl, dataUrl], model: 'gpt-4o-mini' },
    ]);
    expect(state().messages[0]).toMatchObject({ id: `temp-${clock}`, role: 'user', images: [dataUrl, dataUrl] });
    // No empty assistant row above the waiting indicator.
    expect(state().messages).toHaveLength(1);

    bridge.on('get_messages', () => [
      message('u0', 'c', 'user', 'older'),
      message('u1', 'c', 'user', 'look [📎 2 image(s) attached]'),
      message('a1', 'c', 'assistant', 'a cat'),
    ]);
    waiting.resolve('a cat');
    await sending;

    expect(bridge.argsOf('save_attachment')).toEqual([
      { messageId: 'u1', fileName: 'first.png', fileDataBase64: dataUrl },
      { messageId: 'u1', fileName: 'second.png', fileDataBase64: dataUrl },
    ]);
    expect(console.error).toHaveBeenCalledWith('Failed to save attachment:', 'Failed to save attachment to DB: disk full');
    expect(state().errorMessage).toBeNull();
    // load, get_messages for the ids, load again; then the list.
    expect(bridge.argsOf('get_messages')).toHaveLength(3);
    expect(bridge.argsOf('get_conversations')).toHaveLength(1);
    expect(state().memoryRefreshCounter).toBe(1);
    expect(state()).toMatchObject({ isLoading: false, isStreaming: false });
    expect(shown().map((m) => m[0])).toEqual(['u0', 'u1', 'a1']);
  });

  it('sends a message with only a PDF attached as a streamed message', async () => {
    setUp(fakeCore({ conversations: [conversation('c', 'Chat')] }));
    chat.screen.set({ currentConversationId: 'c', inputText: 'read this', attachedFiles: [file('a.pdf', 'application/pdf', 9)] });
    await sender.send();
    expect(bridge.argsOf('send_message_with_images')).toEqual([]);
    expect(bridge.argsOf('send_message_streaming')).toEqual([{ conversationId: 'c', message: 'read this', model: 'gpt-4o-mini' }]);
  });

  it('removes both placeholders when the vision request fails with a key problem', async () => {
    setUp(fakeCore({ conversations: [conversation('c', 'Chat')] }));
    chat.screen.set({ currentConversationId: 'c', inputText: 'look', attachedFiles: [png('a.png')] });
    bridge.on('send_message_with_images', () => Promise.reject('No API key configured'));
    await sender.send();
    expect(shown()).toEqual([]);
    expect(state()).toMatchObject({ errorMessage: CONFIGURE_KEY_TEXT, settingsOpen: true, isLoading: false });
    expect(bridge.argsOf('save_attachment')).toEqual([]);
  });
});

describe('attaching', () => {
  it.each([
    { sizes: [MAX_ATTACHMENT_BYTES], kept: ['f0'], notice: null },
    { sizes: [MAX_ATTACHMENT_BYTES + 1], kept: [], notice: 'f0 is too large (max 10MB)' },
    { sizes: [0, MAX_ATTACHMENT_BYTES + 1, 10, MAX_ATTACHMENT_BYTES + 5], kept: ['f0', 'f2'], notice: 'f3 is too large (max 10MB)' },
  ])('sizes $sizes keep $kept', ({ sizes, kept, notice }) => {
    setUp();
    chat.screen.set({ attachedFiles: [file('earlier.png', 'image/png', 1)] });
    sender.attach(sizes.map((size, i) => file(`f${i}`, 'image/png', size)));
    expect(state().attachedFiles.map((f) => f.name)).toEqual(['earlier.png', ...kept]);
    expect(state().errorMessage).toBe(notice);
  });

  it('removes the file whose X was pressed', () => {
    setUp();
    sender.attach(['a', 'b', 'c'].map((name) => file(name, 'image/png', 1)));
    sender.removeFile(1);
    expect(state().attachedFiles.map((f) => f.name)).toEqual(['a', 'c']);
  });
});

describe('composer keys', () => {
  it.each([
    [{ key: 'Enter' }, 'send'],
    [{ key: 'Enter', ctrlKey: true }, 'send'],
    [{ key: 'Enter', metaKey: true }, 'send'],
    [{ key: 'Enter', ctrlKey: true, shiftKey: true }, 'send'],
    [{ key: 'Enter', metaKey: true, shiftKey: true }, 'send'],
    [{ key: 'Enter', shiftKey: true }, 'line-break'],
    [{ key: 'a' }, 'none'],
    [{ key: 'a', ctrlKey: true }, 'none'],
  ])('%j → %s', (press, action) => {
    expect(composerKeyAction({ shiftKey: false, ctrlKey: false, metaKey: false, ...press })).toBe(action);
  });
});

describe('waiting texts', () => {
  it('rotate every 2,800 ms while a send with images waits, starting from the first', () => {
    vi.useFakeTimers();
    try {
      setUp();
      const stop = rotateWaitingTexts(chat.screen);
      chat.screen.set({ isLoading: true });
      const seen = [state().thinkingText];
      for (let i = 0; i < 8; i++) {
        vi.advanceTimersByTime(2799);
        expect(state().thinkingText).toBe(seen[seen.length - 1]);
        vi.advanceTimersByTime(1);
        seen.push(state().thinkingText);
      }
      expect(seen).toEqual([...WAITING_TEXTS, WAITING_TEXTS[0], WAITING_TEXTS[1]]);

      chat.screen.set({ isLoading: false });
      vi.advanceTimersByTime(10_000);
      expect(state().thinkingText).toBe(WAITING_TEXTS[1]);
      chat.screen.set({ isLoading: true });
      expect(state().thinkingText).toBe(WAITING_TEXTS[0]);
      stop();
    } finally {
      vi.useRealTimers();
    }
  });
});

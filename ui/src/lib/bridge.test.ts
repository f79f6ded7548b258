import { describe, expect, it, vi } from 'vitest';
import { FakeBridge, attachment, conversation, message } from '../test/fakeBridge';
import {
  BRIDGE_MISSING,
  createConversation,
  deleteConversation,
  errorText,
  getAttachments,
  getConversations,
  getMessages,
  invoke,
} from './bridge';
import { listen } from './events';

describe('invoke', () => {
  it('forwards the command and its arguments and resolves with the answer', async () => {
    const bridge = new FakeBridge().on('get_messages', ({ conversationId }) => [`for ${conversationId}`]).install();
    await expect(invoke<string[]>('get_messages', { conversationId: 'c1' })).resolves.toEqual(['for c1']);
    expect(bridge.calls).toEqual([{ command: 'get_messages', args: { conversationId: 'c1' } }]);
  });

  it('sends an empty argument object when a command takes none', async () => {
    const native = vi.fn().mockResolvedValue([]);
    window.quillo = { invoke: native, listen: vi.fn() };
    await invoke('get_conversations');
    expect(native).toHaveBeenCalledWith('get_conversations', {});
  });

  it.each([
    ['rejects with the failure text', () => Promise.reject('No API key configured')],
    [
      'throws synchronously',
      () => {
        throw 'No API key configured';
      },
    ],
  ])('passes the core failure on unchanged when the shell %s', async (_label, behaviour) => {
    window.quillo = { invoke: vi.fn(behaviour), listen: vi.fn() };
    await expect(invoke('save_api_key', { provider: 'openai', key: 'k' })).rejects.toBe('No API key configured');
  });

  it.each([
    ['no bridge at all', undefined],
    ['a bridge without invoke', {} as never],
  ])('rejects with a clear error when there is %s', async (_label, value) => {
    window.quillo = value;
    await expect(invoke('get_conversations')).rejects.toThrow(BRIDGE_MISSING);
  });
});

describe('command helpers', () => {
  const c = conversation('c1', 'First');
  const m = message('m1', 'c1', 'user', 'hello');
  const a = attachment('a1', 'm1', 'cat.png');

  it.each([
    ['getConversations', () => getConversations(), 'get_conversations', {}, [c], [c]],
    ['createConversation', () => createConversation('New Conversation'), 'create_conversation', { title: 'New Conversation' }, c, c],
    ['deleteConversation', () => deleteConversation('c1'), 'delete_conversation', { id: 'c1' }, null, undefined],
    ['getMessages', () => getMessages('c1'), 'get_messages', { conversationId: 'c1' }, [m], [m]],
    ['getAttachments', () => getAttachments('m1'), 'get_attachments', { messageId: 'm1' }, [a], [a]],
  ] as const)('%s sends %s', async (_name, call, command, args, answer, expected) => {
    const bridge = new FakeBridge().on(command, () => answer).install();
    await expect(call()).resolves.toEqual(expected);
    expect(bridge.calls).toEqual([{ command, args }]);
  });
});

describe('listen', () => {
  it('hands each payload to the handler until unsubscribed', () => {
    const bridge = new FakeBridge().install();
    const seen: unknown[] = [];
    const stop = listen('stream_chunk', (payload) => seen.push(payload.chunk));

    bridge.emit('stream_chunk', { conversation_id: 'c1', chunk: 'Hel' });
    bridge.emit('stream_end', { conversation_id: 'c1' });
    bridge.emit('stream_chunk', { conversation_id: 'c1', chunk: 'lo' });
    stop();
    bridge.emit('stream_chunk', { conversation_id: 'c1', chunk: '!' });

    expect(seen).toEqual(['Hel', 'lo']);
    expect(bridge.listenerCount('stream_chunk')).toBe(0);
  });

  it('ends the native subscription only once when unsubscribed twice', () => {
    const unsubscribe = vi.fn();
    window.quillo = { invoke: vi.fn(), listen: vi.fn(() => unsubscribe) };
    const stop = listen('stream_end', () => {});
    stop();
    stop();
    expect(unsubscribe).toHaveBeenCalledTimes(1);
  });

  it('throws a clear error without a bridge', () => {
    expect(() => listen('stream_end', () => {})).toThrow(BRIDGE_MISSING);
  });
});

describe('errorText', () => {
  it.each([
    [new Error('Failed to create conversation'), 'Failed to create conversation'],
    ['OpenAI API error: 401', 'OpenAI API error: 401'],
    [{ code: 5 }, '{"code":5}'],
    [undefined, 'undefined'],
  ])('shows %o as %s', (failure, expected) => {
    expect(errorText(failure)).toBe(expected);
  });
});

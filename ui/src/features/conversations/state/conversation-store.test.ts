import { describe, expect, it, vi } from 'vitest';
import { conversation, deferred, fakeCore } from '../../../test/fakeBridge';
import type { Conversation } from '../../../lib/bridge';
import {
  CREATE_FAILED,
  DELETE_FAILED,
  NEW_CONVERSATION_TITLE,
  conversationTitle,
  createConversationStore,
  type ConversationStore,
} from './conversation-store';

const a = conversation('a', 'Alpha', 300);
const b = conversation('b', 'Beta', 200);
const c = conversation('c', 'Gamma', 100);

const ids = (list: Conversation[]) => list.map((x) => x.id);

async function loaded(initial: Conversation[]) {
  const bridge = fakeCore({ conversations: initial }).install();
  const store = createConversationStore();
  await store.loadConversations();
  return { bridge, store };
}

describe('conversation store', () => {
  it('starts empty and loads the list in the order the core gives', async () => {
    const bridge = fakeCore({ conversations: [c, a, b] }).install();
    const store = createConversationStore();
    expect(store.conversations()).toEqual([]);
    await store.loadConversations();
    expect(ids(store.conversations())).toEqual(['a', 'b', 'c']);
    expect(bridge.argsOf('get_conversations')).toEqual([{}]);
  });

  it('keeps the list when a reload fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { bridge, store } = await loaded([a, b]);
    bridge.on('get_conversations', () => Promise.reject('database is locked'));
    await store.loadConversations();
    expect(ids(store.conversations())).toEqual(['a', 'b']);
  });

  it('puts a created conversation first and returns it', async () => {
    const { bridge, store } = await loaded([a, b]);
    const created = await store.createConversation('Trip planning');
    expect(bridge.argsOf('create_conversation')).toEqual([{ title: 'Trip planning' }]);
    expect(created.title).toBe('Trip planning');
    expect(ids(store.conversations())).toEqual([created.id, 'a', 'b']);
  });

  it('removes a deleted conversation and leaves the others in order', async () => {
    const { bridge, store } = await loaded([a, b, c]);
    await store.deleteConversation('b');
    expect(bridge.argsOf('delete_conversation')).toEqual([{ id: 'b' }]);
    expect(ids(store.conversations())).toEqual(['a', 'c']);
  });

  it.each([
    ['create_conversation', CREATE_FAILED, (s: ConversationStore) => s.createConversation('x')],
    ['delete_conversation', DELETE_FAILED, (s: ConversationStore) => s.deleteConversation('a')],
  ])('re-raises a failing %s as "%s" and keeps the list', async (command, text, action) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { bridge, store } = await loaded([a, b]);
    bridge.on(command, () => Promise.reject('FOREIGN KEY constraint failed'));
    const failure = await action(store).then(
      () => 'resolved',
      (e: unknown) => e,
    );
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe(text);
    expect(ids(store.conversations())).toEqual(['a', 'b']);
  });

  it('lets the result that arrives last decide when a reload overlaps a create', async () => {
    const { bridge, store } = await loaded([a]);
    const reload = deferred<Conversation[]>();
    bridge.on('get_conversations', () => reload.promise);
    const pendingLoad = store.loadConversations();
    await store.createConversation('Fresh');
    expect(store.conversations()[0].title).toBe('Fresh');
    reload.resolve([b, a]);
    await pendingLoad;
    expect(ids(store.conversations())).toEqual(['b', 'a']);
  });
});

describe('conversationTitle', () => {
  it.each([
    ['no conversation is current', [a, b], null, NEW_CONVERSATION_TITLE],
    ['the current one is listed', [a, b], 'b', 'Beta'],
    ['the current one is missing from the list', [a], 'b', NEW_CONVERSATION_TITLE],
    ['the list is empty', [], 'a', NEW_CONVERSATION_TITLE],
    ['the current one has an empty title', [conversation('e', '')], 'e', ''],
  ])('when %s', (_label, list, current, expected) => {
    expect(conversationTitle(list as Conversation[], current as string | null)).toBe(expected);
  });
});

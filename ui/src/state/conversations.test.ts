import { act, renderHook, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { conversation, deferred, fakeCore } from '../test/fakeBridge';
import type { Conversation } from '../lib/bridge';
import {
  CREATE_FAILED,
  DELETE_FAILED,
  NEW_CONVERSATION_TITLE,
  conversationTitle,
  useConversations,
} from './conversations';

const a = conversation('a', 'Alpha', 300);
const b = conversation('b', 'Beta', 200);
const c = conversation('c', 'Gamma', 100);

const ids = (list: Conversation[]) => list.map((x) => x.id);

async function loaded(initial: Conversation[]) {
  const bridge = fakeCore({ conversations: initial }).install();
  const hook = renderHook(() => useConversations());
  await act(() => hook.result.current.loadConversations());
  return { bridge, hook };
}

describe('useConversations', () => {
  it('starts empty and loads the list in the order the core gives', async () => {
    const bridge = fakeCore({ conversations: [c, a, b] }).install();
    const { result } = renderHook(() => useConversations());
    expect(result.current.conversations).toEqual([]);
    await act(() => result.current.loadConversations());
    expect(ids(result.current.conversations)).toEqual(['a', 'b', 'c']);
    expect(bridge.argsOf('get_conversations')).toEqual([{}]);
  });

  it('keeps the list when a reload fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { bridge, hook } = await loaded([a, b]);
    bridge.on('get_conversations', () => Promise.reject('database is locked'));
    await act(() => hook.result.current.loadConversations());
    expect(ids(hook.result.current.conversations)).toEqual(['a', 'b']);
  });

  it('puts a created conversation first and returns it', async () => {
    const { bridge, hook } = await loaded([a, b]);
    let created: Conversation | undefined;
    await act(async () => {
      created = await hook.result.current.createConversation('Trip planning');
    });
    expect(bridge.argsOf('create_conversation')).toEqual([{ title: 'Trip planning' }]);
    expect(created?.title).toBe('Trip planning');
    expect(ids(hook.result.current.conversations)).toEqual([created!.id, 'a', 'b']);
  });

  it('removes a deleted conversation and leaves the others in order', async () => {
    const { bridge, hook } = await loaded([a, b, c]);
    await act(() => hook.result.current.deleteConversation('b'));
    expect(bridge.argsOf('delete_conversation')).toEqual([{ id: 'b' }]);
    expect(ids(hook.result.current.conversations)).toEqual(['a', 'c']);
  });

  it.each([
    ['create_conversation', CREATE_FAILED, (s: ReturnType<typeof useConversations>) => s.createConversation('x')],
    ['delete_conversation', DELETE_FAILED, (s: ReturnType<typeof useConversations>) => s.deleteConversation('a')],
  ])('re-raises a failing %s as "%s" and keeps the list', async (command, text, action) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { bridge, hook } = await loaded([a, b]);
    bridge.on(command, () => Promise.reject('FOREIGN KEY constraint failed'));
    let failure: unknown;
    await act(async () => {
      failure = await action(hook.result.current).then(
        () => 'resolved',
        (e: unknown) => e,
      );
    });
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe(text);
    expect(ids(hook.result.current.conversations)).toEqual(['a', 'b']);
  });

  it('lets the result that arrives last decide when a reload overlaps a create', async () => {
    const { bridge, hook } = await loaded([a]);
    const reload = deferred<Conversation[]>();
    bridge.on('get_conversations', () => reload.promise);

    let pendingLoad!: Promise<void>;
    act(() => {
      pendingLoad = hook.result.current.loadConversations();
    });
    await act(() => hook.result.current.createConversation('Fresh').then(() => undefined));
    expect(hook.result.current.conversations[0].title).toBe('Fresh');

    await act(async () => {
      reload.resolve([b, a]);
      await pendingLoad;
    });
    await waitFor(() => expect(ids(hook.result.current.conversations)).toEqual(['b', 'a']));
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

import { afterEach, describe, expect, it, vi } from 'vitest';
import { createScreenStore } from '../../../app/screen-state';
import type { Memory } from '../../../lib/bridge';
import { deferred, fakeCore, memory, message } from '../../../test/fakeBridge';
import { DELETE_MEMORY_CONFIRMATION, createMemoryPane } from './memory-pane';

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function setup({ confirm = () => true }: { confirm?: (text: string) => boolean } = {}) {
  const core = fakeCore({
    memories: {
      c1: [memory('a', 'c1', 'Tea with milk'), memory('b', 'c1', 'Lives in Leeds')],
      c2: [memory('x', 'c2', 'Other conversation')],
    },
    messages: { c1: [message('1', 'c1', 'user', 'hi'), message('2', 'c1', 'assistant', 'hello')] },
  }).install();
  const screen = createScreenStore();
  screen.set({ currentConversationId: 'c1' });
  const pane = createMemoryPane({ screen, confirm });
  return { core, screen, pane };
}

const contents = (list: Memory[]) => list.map((m) => m.content);

describe('loading the pane', () => {
  afterEach(() => vi.restoreAllMocks());

  it('loads at start and again on a new conversation, a new refresh count, and nothing else', async () => {
    const { core, screen, pane } = setup();
    const stop = pane.start();
    await settle();
    expect(contents(pane.state.get().memories)).toEqual(['Tea with milk', 'Lives in Leeds']);

    screen.set({ inputText: 'typing does not reload' });
    screen.set({ memoryRefreshCounter: 1 });
    screen.set({ currentConversationId: 'c2' });
    await settle();
    expect(core.argsOf('get_memories')).toEqual([
      { conversationId: 'c1' },
      { conversationId: 'c1' },
      { conversationId: 'c2' },
    ]);
    expect(contents(pane.state.get().memories)).toEqual(['Other conversation']);

    screen.set({ currentConversationId: null });
    await settle();
    expect(pane.state.get().memories).toEqual([]);
    expect(core.argsOf('get_memories')).toHaveLength(3);

    stop();
    screen.set({ memoryRefreshCounter: 2 });
    expect(core.argsOf('get_memories')).toHaveLength(3);
  });

  it('drops a result for a conversation that is no longer current', async () => {
    const { core, screen, pane } = setup();
    const slow = deferred<Memory[]>();
    core.on('get_memories', ({ conversationId }) =>
      conversationId === 'c1' ? slow.promise : [memory('x', 'c2', 'Other conversation')],
    );
    pane.start();
    expect(pane.state.get().loading).toBe(true);
    screen.set({ currentConversationId: 'c2' });
    await settle();
    expect(contents(pane.state.get().memories)).toEqual(['Other conversation']);
    expect(pane.state.get().loading).toBe(true);

    slow.resolve([memory('a', 'c1', 'Tea with milk')]);
    await settle();
    expect(contents(pane.state.get().memories)).toEqual(['Other conversation']);
    expect(pane.state.get().loading).toBe(false);
  });

  it('shows the answer that arrives last for the current conversation', async () => {
    const { core, screen, pane } = setup();
    const first = deferred<Memory[]>();
    const second = deferred<Memory[]>();
    const answers = [first, second];
    core.on('get_memories', () => answers.shift()!.promise);
    pane.start();
    screen.set({ memoryRefreshCounter: 1 });
    second.resolve([memory('a', 'c1', 'newer request')]);
    await settle();
    expect(pane.state.get().loading).toBe(true);
    first.resolve([memory('a', 'c1', 'arrived last')]);
    await settle();
    expect(contents(pane.state.get().memories)).toEqual(['arrived last']);
    expect(pane.state.get().loading).toBe(false);
  });

  it('keeps what it showed when a load fails, and says so on the console', async () => {
    const { core, screen, pane } = setup();
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    pane.start();
    await settle();
    core.on('get_memories', () => {
      throw 'database is locked';
    });
    screen.set({ memoryRefreshCounter: 1 });
    await settle();
    expect(contents(pane.state.get().memories)).toEqual(['Tea with milk', 'Lives in Leeds']);
    expect(log).toHaveBeenCalledWith('Failed to load memories:', 'database is locked');
    expect(pane.state.get().loading).toBe(false);
  });

  it('keeps an open edit across reloads while its memory stays, and forgets it when it leaves', async () => {
    const { core, pane } = setup();
    pane.start();
    await settle();
    pane.startEditing('b');
    pane.setEditText('b', 'Lives in York');
    await pane.reload();
    expect(pane.state.get().cards.b).toEqual({ editing: true, editText: 'Lives in York', busy: false, expanded: false });

    core.on('get_memories', () => [memory('a', 'c1', 'Tea with milk')]);
    await pane.reload();
    expect(pane.state.get().cards.b).toBeUndefined();
    core.on('get_memories', () => [memory('a', 'c1', 'Tea with milk'), memory('b', 'c1', 'Lives in Leeds')]);
    await pane.reload();
    expect(pane.state.get().cards.b).toEqual({ editing: false, editText: 'Lives in Leeds', busy: false, expanded: false });
  });
});

describe('card actions', () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ['the same text', 'Tea with milk', null],
    ['only spaces added around it', '  Tea with milk \n', null],
    ['a changed text, sent trimmed', '  Tea without milk  ', 'Tea without milk'],
  ])('saving %s', async (_name, typed, sent) => {
    const { core, pane } = setup();
    pane.start();
    await settle();
    pane.startEditing('a');
    pane.setEditText('a', typed);
    await pane.saveEdit('a');
    await settle();
    expect(core.argsOf('update_memory')).toEqual(sent === null ? [] : [{ id: 'a', content: sent }]);
    expect(pane.state.get().cards.a.editing).toBe(false);
    // A change reloads the pane; an unchanged text does not.
    expect(core.argsOf('get_memories')).toHaveLength(sent === null ? 1 : 2);
  });

  it('a blank text is never sent: the edit stays open with it', async () => {
    const { core, pane } = setup();
    pane.start();
    await settle();
    pane.startEditing('a');
    pane.setEditText('a', '  \n ');
    await pane.saveEdit('a');
    await settle();
    expect(core.argsOf('update_memory')).toEqual([]);
    expect(pane.state.get().cards.a).toMatchObject({ editing: true, editText: '  \n ', busy: false });
  });

  it('a failed save keeps the edit open with the typed text', async () => {
    const { core, pane } = setup();
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    pane.start();
    await settle();
    const answer = deferred<null>();
    core.on('update_memory', () => answer.promise);
    pane.startEditing('a');
    pane.setEditText('a', 'Coffee');
    const saving = pane.saveEdit('a');
    expect(pane.state.get().cards.a.busy).toBe(true);
    await pane.saveEdit('a'); // busy: a second save sends nothing
    answer.reject('Failed to generate embedding: Invalid input.');
    await saving;
    expect(core.argsOf('update_memory')).toHaveLength(1);
    expect(pane.state.get().cards.a).toEqual({ editing: true, editText: 'Coffee', busy: false, expanded: false });
    expect(log).toHaveBeenCalledWith('Failed to update memory:', 'Failed to generate embedding: Invalid input.');
  });

  it('cancelling puts the stored text back', async () => {
    const { pane } = setup();
    pane.start();
    await settle();
    pane.startEditing('a');
    pane.setEditText('a', 'scribble');
    pane.cancelEditing('a');
    expect(pane.state.get().cards.a).toMatchObject({ editing: false, editText: 'Tea with milk' });
  });

  it('toggling sends the opposite of the shown state and reloads', async () => {
    const { core, pane } = setup();
    pane.start();
    await settle();
    await pane.toggleActive('a');
    await settle();
    expect(pane.state.get().memories[0].is_active).toBe(false);
    await pane.toggleActive('a');
    await settle();
    expect(core.argsOf('toggle_memory_active')).toEqual([
      { id: 'a', isActive: false },
      { id: 'a', isActive: true },
    ]);
    expect(pane.state.get().memories[0].is_active).toBe(true);
    expect(pane.state.get().cards.a.busy).toBe(false);
  });

  it('a failed toggle logs, reloads nothing and frees the card', async () => {
    const { core, pane } = setup();
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    pane.start();
    await settle();
    core.on('toggle_memory_active', () => {
      throw 'disk I/O error';
    });
    await pane.toggleActive('a');
    expect(log).toHaveBeenCalledWith('Failed to toggle memory:', 'disk I/O error');
    expect(pane.state.get().cards.a.busy).toBe(false);
    expect(core.argsOf('get_memories')).toHaveLength(1);
  });

  it('deleting asks first: cancel keeps the memory, OK removes it', async () => {
    const answers = [false, true];
    const confirm = vi.fn(() => answers.shift()!);
    const { core, pane } = setup({ confirm });
    pane.start();
    await settle();
    await pane.remove('a');
    expect(core.argsOf('delete_memory')).toEqual([]);
    expect(pane.state.get().cards.a.busy).toBe(false);
    await pane.remove('a');
    await settle();
    expect(confirm).toHaveBeenCalledWith(DELETE_MEMORY_CONFIRMATION);
    expect(core.argsOf('delete_memory')).toEqual([{ id: 'a' }]);
    expect(contents(pane.state.get().memories)).toEqual(['Lives in Leeds']);
  });

  it('each change from the pane moves the change counter the recall chips follow; a refused one does not', async () => {
    const { core, screen, pane } = setup();
    core.on('set_memory_pinned', () => null);
    pane.start();
    await settle();
    await pane.toggleActive('a');
    expect(screen.get().memoryChangeCounter).toBe(1);
    await pane.togglePinned('a');
    expect(core.argsOf('set_memory_pinned')).toEqual([{ id: 'a', isPinned: true }]);
    expect(screen.get().memoryChangeCounter).toBe(2);
    await pane.remove('b');
    expect(screen.get().memoryChangeCounter).toBe(3);
    core.on('toggle_memory_active', () => {
      throw 'no such memory';
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await pane.toggleActive('a');
    expect(screen.get().memoryChangeCounter).toBe(3);
  });

  it('a failed delete logs and frees the card', async () => {
    const { core, pane } = setup();
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    pane.start();
    await settle();
    core.on('delete_memory', () => {
      throw 'constraint failed';
    });
    await pane.remove('b');
    expect(log).toHaveBeenCalledWith('Failed to delete memory:', 'constraint failed');
    expect(pane.state.get().cards.b.busy).toBe(false);
    expect(pane.state.get().memories).toHaveLength(2);
  });
});

describe('where a memory was said', () => {
  it('asks the message list for the stretch, only while its conversation is shown', async () => {
    const { core, screen, pane } = setup();
    const stretch = { conversationId: 'c1', firstIndex: 0, lastIndex: 1, firstMessageId: '1', lastMessageId: '2' };
    core.on('get_memory_source', ({ memoryId }) => (memoryId === 'a' ? stretch : null));

    await pane.showSource('a');
    expect(core.argsOf('get_memory_source')).toEqual([{ memoryId: 'a' }]);
    expect(screen.get().revealMessage).toMatchObject({ id: '1', throughId: '2' });

    screen.set({ revealMessage: null });
    await pane.showSource('b'); // the core cannot tell
    expect(screen.get().revealMessage).toBeNull();

    // The user moved to another conversation before the answer came.
    const held = deferred<typeof stretch>();
    core.on('get_memory_source', () => held.promise);
    const asked = pane.showSource('a');
    screen.set({ currentConversationId: 'c2' });
    held.resolve(stretch);
    await asked;
    expect(screen.get().revealMessage).toBeNull();
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createChatScreen, type ChatScreen } from '../../../app/chat-screen';
import type { SearchResults } from '../../../lib/bridge';
import { conversation, fakeCore, type FakeBridge } from '../../../test/fakeBridge';
import { SEARCH_DELAY_MS, SEARCH_LIMIT } from './search-palette';

const piece = (text: string, marked = false) => ({ text, marked });

function resultsFor(word: string): SearchResults {
  return {
    messages: [
      {
        messageId: `msg-${word}`,
        conversationId: 'other',
        conversationTitle: 'Other talk',
        role: 'user',
        timestamp: 1_700_000_000,
        snippet: [piece('about '), piece(word, true)],
      },
    ],
    memories: [
      {
        memoryId: `mem-${word}`,
        conversationId: null,
        conversationTitle: null,
        createdAt: 1_700_000_100,
        snippet: [piece(word, true)],
      },
    ],
  };
}

/** Answers of search_history the test releases by hand, in any order. */
function heldSearches(bridge: FakeBridge) {
  const pending: { query: string; release: (value: SearchResults | string, fail?: boolean) => void }[] = [];
  bridge.on('search_history', ({ query }) =>
    new Promise((resolve, reject) => {
      pending.push({ query: String(query), release: (value, fail) => (fail ? reject(value) : resolve(value)) });
    }),
  );
  return pending;
}

describe('search palette', () => {
  let bridge: FakeBridge;
  let chat: ChatScreen;

  beforeEach(() => {
    vi.useFakeTimers();
    bridge = fakeCore({
      conversations: [conversation('current', 'Current', 2), conversation('other', 'Other talk', 1)],
    }).install();
    chat = createChatScreen();
    chat.navigation.select('current');
  });
  afterEach(() => {
    chat.dispose();
    vi.useRealTimers();
  });

  const settle = async () => {
    await vi.runAllTimersAsync();
  };

  it('searches once per burst of typing, after a short pause, with the limit', async () => {
    const pending = heldSearches(bridge);
    chat.search.open();
    expect(chat.screen.get().searchOpen).toBe(true);
    for (const text of ['t', 'to', 'tom', 'toma']) chat.search.type(text);
    vi.advanceTimersByTime(SEARCH_DELAY_MS - 1);
    expect(bridge.argsOf('search_history')).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(bridge.argsOf('search_history')).toEqual([{ query: 'toma', limit: SEARCH_LIMIT }]);
    expect(chat.search.state.get().status).toBe('searching');
    pending[0].release(resultsFor('toma'));
    await settle();
    expect(chat.search.state.get()).toMatchObject({ status: 'ready', selected: 0, results: resultsFor('toma') });
  });

  it('drops an answer that arrives after the text changed, whatever the order of the answers', async () => {
    const pending = heldSearches(bridge);
    chat.search.type('cat');
    vi.advanceTimersByTime(SEARCH_DELAY_MS);
    chat.search.type('catalog');
    vi.advanceTimersByTime(SEARCH_DELAY_MS);
    expect(pending.map((p) => p.query)).toEqual(['cat', 'catalog']);
    pending[1].release(resultsFor('catalog'));
    await settle();
    pending[0].release(resultsFor('cat'));
    await settle();
    expect(chat.search.state.get().results).toEqual(resultsFor('catalog'));
    // An answer for a palette closed meanwhile is dropped too.
    chat.search.type('dog');
    vi.advanceTimersByTime(SEARCH_DELAY_MS);
    chat.search.close();
    pending[2].release(resultsFor('dog'));
    await settle();
    expect(chat.search.state.get()).toMatchObject({ query: '', status: 'idle', selected: -1 });
    expect(chat.search.state.get().results).toEqual({ messages: [], memories: [] });
  });

  it('sends nothing for blank text and clears the results', async () => {
    bridge.on('search_history', ({ query }) => resultsFor(String(query)));
    chat.search.type('plan');
    await settle();
    expect(chat.search.state.get().results.messages).toHaveLength(1);
    chat.search.type('   ');
    await settle();
    expect(bridge.argsOf('search_history')).toHaveLength(1);
    expect(chat.search.state.get()).toMatchObject({ status: 'idle', selected: -1 });
  });

  it('shows a failure as a failure, and the next answer replaces it', async () => {
    const pending = heldSearches(bridge);
    chat.search.type('x');
    await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS);
    pending[0].release('database is locked', true);
    await settle();
    expect(chat.search.state.get()).toMatchObject({ status: 'failed', error: 'database is locked' });
    chat.search.type('xy');
    await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS);
    pending[1].release(resultsFor('xy'));
    await settle();
    expect(chat.search.state.get()).toMatchObject({ status: 'ready', error: null });
  });

  it('walks messages then memories with wrapping arrows', async () => {
    bridge.on('search_history', ({ query }) => resultsFor(String(query)));
    chat.search.move(1); // nothing to walk yet
    expect(chat.search.state.get().selected).toBe(-1);
    chat.search.type('pie');
    await settle();
    const walk = [1, 1, -1, -1].map((step) => {
      chat.search.move(step);
      return chat.search.state.get().selected;
    });
    expect(walk).toEqual([1, 0, 1, 0]);
    chat.search.select(5); // out of range: ignored
    expect(chat.search.state.get().selected).toBe(0);
  });

  it('opening a message makes its conversation current and asks the list to show the message', async () => {
    bridge.on('search_history', ({ query }) => resultsFor(String(query)));
    chat.search.open();
    chat.search.type('soup');
    await settle();
    chat.search.choose();
    expect(chat.screen.get()).toMatchObject({
      searchOpen: false,
      currentConversationId: 'other',
      revealMessage: { id: 'msg-soup' },
    });
    expect(bridge.argsOf('get_messages')).toContainEqual({ conversationId: 'other' });
    expect(chat.search.state.get().query).toBe('');
  });

  it('opening a memory without a conversation keeps the current one and asks the canvas for the card', async () => {
    bridge.on('search_history', ({ query }) => resultsFor(String(query)));
    chat.search.open();
    chat.search.type('tea');
    await settle();
    chat.search.choose(1);
    expect(chat.screen.get()).toMatchObject({
      searchOpen: false,
      currentConversationId: 'current',
      revealMemory: { id: 'mem-tea' },
    });
    // Two asks for the same card are told apart.
    const first = chat.screen.get().revealMemory;
    chat.search.type('tea');
    await settle();
    chat.search.choose(1);
    expect(chat.screen.get().revealMemory).not.toBe(first);
  });
});

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createScreenStore } from '../../../app/screen-state';
import type { Message } from '../../../lib/bridge';
import { conversation, deferred, fakeCore, message } from '../../../test/fakeBridge';
import {
  EMPTY_SUMS,
  addMessage,
  createUsageEstimate,
  estimateStoredUsage,
  estimateTokens,
  figuresOf,
  formatCost,
  formatTokens,
} from './usage';

const sumsOf = (messages: Pick<Message, 'role' | 'content'>[]) => messages.reduce(addMessage, EMPTY_SUMS);

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('token estimate', () => {
  it.each([
    ['', 0],
    ['a', 1],
    ['abcd', 1],
    ['abcde', 2],
    ['0123456789', 3],
    ['012345678', 3],
    // Two UTF-16 code units per emoji: 5 emoji are 10 units.
    ['😀😀😀😀😀', 3],
    // A precomposed "é" is one unit, the decomposed form two.
    ['\u00e9\u00e9\u00e9\u00e9', 1],
    ['e\u0301e\u0301e\u0301', 2],
  ])('%j counts %i tokens', (content, tokens) => {
    expect(estimateTokens(content)).toBe(tokens);
  });
});

describe('usage figures', () => {
  it('counts a 10-character question and a 9-character reply as 3 + 3 tokens, 1 request, $0.000024 shown as $0.00', () => {
    const figures = figuresOf(sumsOf([{ role: 'user', content: 'abcdefghij' }, { role: 'assistant', content: 'abcdefghi' }]));
    expect(figures.totalTokens).toBe(6);
    expect(figures.requestsCount).toBe(1);
    expect(figures.estimatedCost).toBeCloseTo(0.000024, 12);
    expect(formatCost(figures.estimatedCost)).toBe('$0.00');
  });

  it.each([
    ['user text is input at $2 per million', [{ role: 'user', content: 'x'.repeat(4_000_000) }], 1_000_000, 0, '$2.00'],
    ['assistant text is output at $6 per million and one request each', [{ role: 'assistant', content: 'x'.repeat(4_000_000) }], 1_000_000, 1, '$6.00'],
    ['an empty reply is still a request', [{ role: 'assistant', content: '' }, { role: 'assistant', content: '' }], 0, 2, '$0.00'],
    ['other roles count nowhere', [{ role: 'system', content: 'x'.repeat(400) }], 0, 0, '$0.00'],
    ['half a cent rounds by toFixed', [{ role: 'assistant', content: 'x'.repeat(4_000) }], 1_000, 1, '$0.01'],
  ] as const)('%s', (_, messages, tokens, requests, cost) => {
    const figures = figuresOf(sumsOf(messages as unknown as Message[]));
    expect(figures.totalTokens).toBe(tokens);
    expect(figures.requestsCount).toBe(requests);
    expect(formatCost(figures.estimatedCost)).toBe(cost);
  });

  it('shows the token count with digit grouping', () => {
    expect(formatTokens(1_234_567)).toBe((1_234_567).toLocaleString());
    expect(formatTokens(1_234_567)).toMatch(/^1\D234\D567$/);
  });

  it('refuses a message whose content is not text instead of counting it as nothing', () => {
    expect(() => addMessage(EMPTY_SUMS, { role: 'user', content: null as unknown as string })).toThrow();
  });
});

describe('estimating the stored history', () => {
  const history = () =>
    fakeCore({
      conversations: [conversation('a', 'A', 200), conversation('b', 'B', 100), conversation('c', 'C', 50)],
      messages: {
        a: [message('a1', 'a', 'user', 'abcdefghij'), message('a2', 'a', 'assistant', 'abcdefghi')],
        b: [message('b1', 'b', 'user', 'x'.repeat(41)), message('b2', 'b', 'assistant', 'y'.repeat(8))],
      },
    });

  it('covers every message of every conversation with at most the allowed calls under way', async () => {
    const bridge = history().install();
    const held = new Map<string, ReturnType<typeof deferred<Message[]>>>();
    const stored = {
      a: [message('a1', 'a', 'user', 'abcdefghij'), message('a2', 'a', 'assistant', 'abcdefghi')],
      b: [message('b1', 'b', 'user', 'x'.repeat(41)), message('b2', 'b', 'assistant', 'y'.repeat(8))],
      c: [],
    } as Record<string, Message[]>;
    bridge.on('get_messages', ({ conversationId }) => {
      const answer = deferred<Message[]>();
      held.set(String(conversationId), answer);
      return answer.promise;
    });
    const running = estimateStoredUsage(2);
    await vi.waitFor(() => expect([...held.keys()]).toEqual(['a', 'b']));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(bridge.argsOf('get_messages')).toHaveLength(2);

    held.get('b')!.resolve(stored.b);
    await vi.waitFor(() => expect([...held.keys()]).toEqual(['a', 'b', 'c']));
    held.get('c')!.resolve(stored.c);
    held.get('a')!.resolve(stored.a);
    const figures = await running;
    expect(bridge.argsOf('get_messages')).toEqual([{ conversationId: 'a' }, { conversationId: 'b' }, { conversationId: 'c' }]);
    // a: 3 + 3; b: 11 + 2.
    expect(figures.totalTokens).toBe(19);
    expect(figures.requestsCount).toBe(2);
    expect(figures.estimatedCost).toBeCloseTo((14 * 2 + 5 * 6) / 1_000_000, 12);
  });

  it('asks for nothing more after a failure', async () => {
    const bridge = fakeCore({ conversations: Array.from({ length: 10 }, (_, i) => conversation(`c${i}`, 'C', i)) }).install();
    bridge.on('get_messages', ({ conversationId }) => (conversationId === 'c9' ? Promise.reject('disk I/O error') : []));
    await expect(estimateStoredUsage(1)).rejects.toBe('disk I/O error');
    expect(bridge.argsOf('get_messages')).toEqual([{ conversationId: 'c9' }]);
  });

  it.each([
    ['get_conversations', () => Promise.reject('database is locked')],
    ['get_messages', () => Promise.reject('no such table: messages')],
  ])('shows zeros and logs "Failed to load usage:" when %s fails', async (command, failing) => {
    const bridge = history().install();
    const screen = createScreenStore();
    const estimate = createUsageEstimate(screen);
    await estimate.refresh();
    expect(estimate.state.get().totalTokens).toBe(19);

    bridge.on(command, failing);
    await estimate.refresh();
    expect(estimate.state.get()).toEqual({ totalTokens: 0, estimatedCost: 0, requestsCount: 0, loading: false });
    expect(console.error).toHaveBeenCalledWith('Failed to load usage:', expect.anything());
  });

  it('recomputes at every opening and drops an older estimate that ends late', async () => {
    const bridge = history().install();
    const screen = createScreenStore();
    const estimate = createUsageEstimate(screen);
    const slow = deferred<unknown>();
    bridge.on('get_conversations', () => slow.promise);
    const older = estimate.refresh();
    expect(estimate.state.get().loading).toBe(true);

    bridge.on('get_conversations', () => [conversation('a', 'A')]);
    bridge.on('get_messages', () => [message('z', 'a', 'user', 'abcd')]);
    await estimate.refresh();
    expect(estimate.state.get()).toMatchObject({ totalTokens: 1, requestsCount: 0, loading: false });

    slow.resolve([]);
    await older;
    expect(estimate.state.get()).toMatchObject({ totalTokens: 1, loading: false });
  });
});

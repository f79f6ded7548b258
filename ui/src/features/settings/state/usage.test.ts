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

  it('asks the core once for the sums and works out the figures with the arithmetic above', async () => {
    const bridge = history().install();
    const figures = await estimateStoredUsage();
    expect(bridge.calls.map((c) => c.command)).toEqual(['get_usage_totals']);
    // a: 3 + 3; b: 11 + 2.
    expect(figures).toEqual(figuresOf({ inputTokens: 14, outputTokens: 5, requestsCount: 2 }));
    expect(figures.totalTokens).toBe(19);
    expect(figures.requestsCount).toBe(2);
    expect(figures.estimatedCost).toBeCloseTo((14 * 2 + 5 * 6) / 1_000_000, 12);
  });

  it.each([
    ['a missing count', { input_tokens: 1, output_tokens: 2 }],
    ['a negative count', { input_tokens: -1, output_tokens: 2, requests: 1 }],
    ['a fraction', { input_tokens: 1.5, output_tokens: 2, requests: 1 }],
    ['text for a number', { input_tokens: '1', output_tokens: 2, requests: 1 }],
    ['no object', null],
  ])('refuses totals with %s instead of showing made-up figures', async (_, answer) => {
    fakeCore().on('get_usage_totals', () => answer).install();
    await expect(estimateStoredUsage()).rejects.toThrow(/unreadable usage totals/);
  });

  it.each([
    ['the command fails', () => Promise.reject('database is locked')],
    ['the answer is unreadable', () => ({ input_tokens: 'many' })],
  ])('shows zeros and logs "Failed to load usage:" when %s', async (_, failing) => {
    const bridge = history().install();
    const screen = createScreenStore();
    const estimate = createUsageEstimate(screen);
    await estimate.refresh();
    expect(estimate.state.get().totalTokens).toBe(19);

    bridge.on('get_usage_totals', failing);
    await estimate.refresh();
    expect(estimate.state.get()).toEqual({ totalTokens: 0, estimatedCost: 0, requestsCount: 0, loading: false });
    expect(console.error).toHaveBeenCalledWith('Failed to load usage:', expect.anything());
  });

  it('recomputes at every opening and drops an older estimate that ends late', async () => {
    const bridge = history().install();
    const screen = createScreenStore();
    const estimate = createUsageEstimate(screen);
    const slow = deferred<unknown>();
    bridge.on('get_usage_totals', () => slow.promise);
    const older = estimate.refresh();
    expect(estimate.state.get().loading).toBe(true);

    bridge.on('get_usage_totals', () => ({ input_tokens: 1, output_tokens: 0, requests: 0 }));
    await estimate.refresh();
    expect(estimate.state.get()).toMatchObject({ totalTokens: 1, requestsCount: 0, loading: false });

    slow.resolve({ input_tokens: 0, output_tokens: 0, requests: 0 });
    await older;
    expect(estimate.state.get()).toMatchObject({ totalTokens: 1, loading: false });
  });
});

import type { ScreenStore } from '../../../app/screen-state';
import * as bridge from '../../../lib/bridge';
import type { Message } from '../../../lib/bridge';
import { createStore, type Store } from '../../../lib/store';

/** Dollars per million tokens, the same whatever model answered. */
export const INPUT_DOLLARS_PER_MILLION = 2;
export const OUTPUT_DOLLARS_PER_MILLION = 6;

/** Running sums of the estimate; the messages themselves are not kept. */
export interface UsageSums {
  inputTokens: number;
  outputTokens: number;
  requestsCount: number;
}

export interface UsageFigures {
  totalTokens: number;
  estimatedCost: number;
  requestsCount: number;
}

export const EMPTY_SUMS: UsageSums = { inputTokens: 0, outputTokens: 0, requestsCount: 0 };
export const ZERO_FIGURES: UsageFigures = { totalTokens: 0, estimatedCost: 0, requestsCount: 0 };

/** A rough token count: one token per four UTF-16 code units, rounded up. */
export function estimateTokens(content: string): number {
  return Math.ceil(content.length / 4);
}

/**
 * Adds one stored message: user text is input, assistant text is output and
 * one request; other roles count nowhere. The core's `get_usage_totals`
 * counts the stored history by this rule.
 */
export function addMessage(sums: UsageSums, message: Pick<Message, 'role' | 'content'>): UsageSums {
  if (typeof message.content !== 'string') throw new TypeError('a message without text content');
  if (message.role === 'user') {
    return { ...sums, inputTokens: sums.inputTokens + estimateTokens(message.content) };
  }
  if (message.role === 'assistant') {
    return {
      ...sums,
      outputTokens: sums.outputTokens + estimateTokens(message.content),
      requestsCount: sums.requestsCount + 1,
    };
  }
  return sums;
}

export function figuresOf(sums: UsageSums): UsageFigures {
  return {
    totalTokens: sums.inputTokens + sums.outputTokens,
    estimatedCost:
      (sums.inputTokens / 1_000_000) * INPUT_DOLLARS_PER_MILLION +
      (sums.outputTokens / 1_000_000) * OUTPUT_DOLLARS_PER_MILLION,
    requestsCount: sums.requestsCount,
  };
}

/** "$" and two decimals. */
export function formatCost(dollars: number): string {
  return `$${dollars.toFixed(2)}`;
}

/** With the locale's digit grouping. */
export function formatTokens(tokens: number): string {
  return tokens.toLocaleString();
}

/** Whole, non-negative and exact in a JavaScript number. */
const isCount = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) >= 0;

/**
 * The figures of the whole stored history. The core sums the tokens of every
 * message of every conversation in one command, counting each message as
 * `addMessage` does; the dollars are worked out here, as they always were.
 * Rejects when the command fails or answers anything but three counts.
 */
export async function estimateStoredUsage(): Promise<UsageFigures> {
  const totals = await bridge.getUsageTotals();
  const { input_tokens: inputTokens, output_tokens: outputTokens, requests: requestsCount } = totals ?? {};
  if (!isCount(inputTokens) || !isCount(outputTokens) || !isCount(requestsCount)) {
    throw new TypeError(`unreadable usage totals: ${JSON.stringify(totals)}`);
  }
  return figuresOf({ inputTokens, outputTokens, requestsCount });
}

export interface UsageState extends UsageFigures {
  loading: boolean;
}

/** The usage dialog's figures, recomputed at every opening. */
export interface UsageEstimate {
  readonly state: Store<UsageState>;
  /** Starts a fresh estimate; an older one still running is dropped when it ends. */
  refresh(): Promise<void>;
  close(): void;
}

export function createUsageEstimate(screen: ScreenStore): UsageEstimate {
  const state = createStore<UsageState>({ ...ZERO_FIGURES, loading: false });
  let generation = 0;
  return {
    state,
    async refresh() {
      const mine = ++generation;
      state.set({ loading: true });
      let figures: UsageFigures;
      try {
        figures = await estimateStoredUsage();
      } catch (failure) {
        console.error('Failed to load usage:', failure);
        figures = ZERO_FIGURES;
      }
      if (mine !== generation) return;
      state.set({ ...figures, loading: false });
    },
    close() {
      screen.set({ usageOpen: false });
    },
  };
}

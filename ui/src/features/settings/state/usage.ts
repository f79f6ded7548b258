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

/** Adds one stored message: user text is input, assistant text is output and one request; other roles count nowhere. */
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

/**
 * How many get_messages calls the estimate keeps under way at once. The core
 * answers them one at a time anyway (they share the database lock); keeping
 * calls queued saves a round trip through the window per conversation, and
 * the window hands answers over in batches. Over 1,000 conversations, 32
 * under way took 1.5 s where 8 took 2.4 s; the messages of 32 conversations
 * at a time are still little to hold.
 */
export const USAGE_CALLS_IN_FLIGHT = 32;

/**
 * Reads every message of every conversation and sums them up, with at most
 * `inFlight` get_messages calls under way. Rejects on the first failing
 * command; no further calls are made after it.
 */
export async function estimateStoredUsage(inFlight = USAGE_CALLS_IN_FLIGHT): Promise<UsageFigures> {
  const conversations = await bridge.getConversations();
  let sums = EMPTY_SUMS;
  let next = 0;
  let failed = false;
  const worker = async () => {
    while (!failed && next < conversations.length) {
      const { id } = conversations[next++];
      try {
        const messages = await bridge.getMessages(id);
        for (const message of messages) sums = addMessage(sums, message);
      } catch (failure) {
        failed = true;
        throw failure;
      }
    }
  };
  const workers = Math.max(1, Math.min(inFlight, conversations.length));
  await Promise.all(Array.from({ length: workers }, worker));
  return figuresOf(sums);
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

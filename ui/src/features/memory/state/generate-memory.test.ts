import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createNotices } from '../../../app/notices';
import { createScreenStore } from '../../../app/screen-state';
import { deferred, fakeCore, message } from '../../../test/fakeBridge';
import { canGenerateMemory, createMemoryGeneration } from './generate-memory';

const two = [message('1', 'c1', 'user', 'hi'), message('2', 'c1', 'assistant', 'hello')];

describe('the memory bar', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ['no conversation', null, two, false, false],
    ['one message in view', 'c1', two.slice(0, 1), false, false],
    ['two messages in view', 'c1', two, false, true],
    ['a generation running', 'c1', two, true, false],
  ])('%s', (_name, currentConversationId, messages, isGeneratingMemory, enabled) => {
    expect(canGenerateMemory({ currentConversationId, messages, isGeneratingMemory })).toBe(enabled);
  });

  it('clears the error, generates, refreshes the pane and shows the success notice for 3 s', async () => {
    const core = fakeCore({ messages: { c1: two } }).install();
    const answer = deferred<null>();
    core.on('generate_memory', () => answer.promise);
    const screen = createScreenStore();
    screen.set({ currentConversationId: 'c1', messages: two, errorMessage: 'old error', memoryRefreshCounter: 4 });
    const generating = createMemoryGeneration({ screen, notices: createNotices(screen) }).generate();
    expect(screen.get()).toMatchObject({ isGeneratingMemory: true, errorMessage: null });
    answer.resolve(null);
    await generating;
    expect(core.argsOf('generate_memory')).toEqual([{ conversationId: 'c1' }]);
    expect(screen.get()).toMatchObject({
      isGeneratingMemory: false,
      memoryRefreshCounter: 5,
      successMessage: 'Memory generated successfully!',
    });
    vi.advanceTimersByTime(2999);
    expect(screen.get().successMessage).toBe('Memory generated successfully!');
    vi.advanceTimersByTime(1);
    expect(screen.get().successMessage).toBeNull();
  });

  it('a failure shows the core text after the lead, and no success', async () => {
    fakeCore({ messages: { c1: two.slice(0, 1) } }).install();
    const screen = createScreenStore();
    screen.set({ currentConversationId: 'c1' });
    await createMemoryGeneration({ screen, notices: createNotices(screen) }).generate();
    expect(screen.get()).toMatchObject({
      isGeneratingMemory: false,
      memoryRefreshCounter: 0,
      successMessage: null,
      errorMessage: 'Failed to generate memory: Not enough messages to generate a memory',
    });
  });
});

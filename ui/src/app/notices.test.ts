import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SUCCESS_NOTICE_MS, createNotices } from './notices';
import { createScreenStore } from './screen-state';

describe('notices', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('clears a success 3 s after it was shown, but never an error', () => {
    const screen = createScreenStore();
    const notices = createNotices(screen);
    notices.showError('Failed to load conversation');
    notices.showSuccess('Memory generated successfully!');
    vi.advanceTimersByTime(SUCCESS_NOTICE_MS - 1);
    expect(screen.get().successMessage).toBe('Memory generated successfully!');
    vi.advanceTimersByTime(1);
    expect(screen.get().successMessage).toBeNull();
    vi.advanceTimersByTime(60_000);
    expect(screen.get().errorMessage).toBe('Failed to load conversation');
  });

  it('restarts the clock when a success is shown again', () => {
    const screen = createScreenStore();
    const notices = createNotices(screen);
    notices.showSuccess('first');
    vi.advanceTimersByTime(2000);
    notices.showSuccess('second');
    vi.advanceTimersByTime(2000);
    expect(screen.get().successMessage).toBe('second');
    vi.advanceTimersByTime(1000);
    expect(screen.get().successMessage).toBeNull();
  });

  it('a new error replaces the old one and clearing hides it at once', () => {
    const screen = createScreenStore();
    const notices = createNotices(screen);
    notices.showError('one');
    notices.showError('two');
    expect(screen.get().errorMessage).toBe('two');
    notices.clearError();
    expect(screen.get().errorMessage).toBeNull();
  });
});

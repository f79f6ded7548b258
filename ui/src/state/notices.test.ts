import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SUCCESS_NOTICE_MS, useTimedNotice } from './notices';

describe('useTimedNotice', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('clears itself 3 s after it was shown', () => {
    const { result } = renderHook(() => useTimedNotice());
    act(() => result.current.show('Memory generated'));
    act(() => vi.advanceTimersByTime(SUCCESS_NOTICE_MS - 1));
    expect(result.current.message).toBe('Memory generated');
    act(() => vi.advanceTimersByTime(1));
    expect(result.current.message).toBeNull();
  });

  it('restarts the clock when shown again', () => {
    const { result } = renderHook(() => useTimedNotice());
    act(() => result.current.show('first'));
    act(() => vi.advanceTimersByTime(2000));
    act(() => result.current.show('second'));
    act(() => vi.advanceTimersByTime(2000));
    expect(result.current.message).toBe('second');
    act(() => vi.advanceTimersByTime(1000));
    expect(result.current.message).toBeNull();
  });

  it('hides at once when cleared', () => {
    const { result } = renderHook(() => useTimedNotice());
    act(() => result.current.show('Memory updated'));
    act(() => result.current.clear());
    expect(result.current.message).toBeNull();
  });
});

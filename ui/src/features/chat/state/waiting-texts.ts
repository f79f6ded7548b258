import type { ScreenStore } from '../../../app/screen-state';

export const WAITING_TEXTS = [
  'Thinking...',
  'Searching memories...',
  'Found relevant context...',
  'Consulting past conversations...',
  'Analyzing stored knowledge...',
  'Applying memory context...',
  'Writing response...',
] as const;

export const WAITING_TEXT_MS = 2800;

/**
 * Rotates `thinkingText` while `isLoading` is set: it starts at the first
 * waiting text and moves on every `intervalMs`, after the last back to the
 * first. Returns the function that stops watching.
 */
export function rotateWaitingTexts(screen: ScreenStore, intervalMs: number = WAITING_TEXT_MS): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  let index = 0;
  const stopTimer = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  const follow = () => {
    const loading = screen.get().isLoading;
    if (loading && timer === null) {
      index = 0;
      screen.set({ thinkingText: WAITING_TEXTS[0] });
      timer = setInterval(() => {
        index = (index + 1) % WAITING_TEXTS.length;
        screen.set({ thinkingText: WAITING_TEXTS[index] });
      }, intervalMs);
    } else if (!loading && timer !== null) {
      stopTimer();
    }
  };
  const unsubscribe = screen.subscribe(follow);
  follow();
  return () => {
    unsubscribe();
    stopTimer();
  };
}

import type { ScreenStore } from './screen-state';

export const SUCCESS_NOTICE_MS = 3000;

/**
 * The error and success notices of the chat screen. The error notice has no
 * time-out (it stays until dismissed, a send starts, a memory generation
 * starts or a conversation is created from the menu); the success notice
 * clears itself `successMs` after it was shown, and a later success restarts
 * the clock.
 */
export interface Notices {
  showError(text: string): void;
  clearError(): void;
  showSuccess(text: string): void;
  clearSuccess(): void;
  /** Stops the success timer (when the screen goes away). */
  dispose(): void;
}

export function createNotices(screen: ScreenStore, successMs: number = SUCCESS_NOTICE_MS): Notices {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const stopTimer = () => {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
  };
  return {
    showError: (text) => screen.set({ errorMessage: text }),
    clearError: () => screen.set({ errorMessage: null }),
    showSuccess(text) {
      stopTimer();
      screen.set({ successMessage: text });
      timer = setTimeout(() => {
        timer = null;
        screen.set({ successMessage: null });
      }, successMs);
    },
    clearSuccess() {
      stopTimer();
      screen.set({ successMessage: null });
    },
    dispose: stopTimer,
  };
}

import { useCallback, useEffect, useRef, useState } from 'react';

export const SUCCESS_NOTICE_MS = 3000;

export interface TimedNotice {
  message: string | null;
  /** Shows `text`; it clears itself `durationMs` after this call (a later call restarts the clock). */
  show: (text: string) => void;
  clear: () => void;
}

/** A notice that disappears on its own, like the success toast. */
export function useTimedNotice(durationMs: number = SUCCESS_NOTICE_MS): TimedNotice {
  const [message, setMessage] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const stopTimer = () => {
    if (timer.current !== null) {
      clearTimeout(timer.current);
      timer.current = null;
    }
  };

  const show = useCallback(
    (text: string) => {
      stopTimer();
      setMessage(text);
      timer.current = setTimeout(() => {
        timer.current = null;
        setMessage(null);
      }, durationMs);
    },
    [durationMs],
  );

  const clear = useCallback(() => {
    stopTimer();
    setMessage(null);
  }, []);

  useEffect(() => stopTimer, []);

  return { message, show, clear };
}

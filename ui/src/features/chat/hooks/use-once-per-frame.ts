import { useEffect, useRef, useState } from 'react';

/**
 * `value`, passed on at most once per animation frame. A streamed reply can
 * change many times between two frames (the core hands over events in
 * bursts); drawing its Markdown once per frame shows the same text at the
 * same moments without parsing the growing reply for every fragment.
 * The first value is passed on at once.
 */
export function useOncePerFrame<T>(value: T): T {
  const [shown, setShown] = useState(value);
  const latest = useRef(value);
  latest.current = value;
  const frame = useRef<number | null>(null);

  useEffect(() => {
    if (Object.is(shown, value) || frame.current !== null) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      setShown(latest.current);
    });
  }, [value, shown]);

  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );

  return shown;
}

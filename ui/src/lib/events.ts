// Subscriptions to core events. Kept in a module of its own so that the
// chat screen only loads it (with a dynamic import) when a reply is first
// streamed.
import { BRIDGE_MISSING, requireBridge, type StreamEvents } from './bridge';

/**
 * Subscribes `handler` to every emission of `event`; the handler receives
 * the event's payload. Returns the function that ends the subscription.
 * Throws when the page runs without the shell's bridge.
 */
export function listen<E extends keyof StreamEvents>(
  event: E,
  handler: (payload: StreamEvents[E]) => void,
): () => void {
  const bridge = requireBridge();
  if (typeof bridge.listen !== 'function') {
    throw new Error(BRIDGE_MISSING);
  }
  const unsubscribe = bridge.listen(event, (payload) => handler(payload as StreamEvents[E]));
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    unsubscribe();
  };
}

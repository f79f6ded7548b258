import { useSyncExternalStore } from 'react';

/**
 * A small observable state container. The chat screen keeps its view state
 * in one of these so that code outside React (send machines, loaders) can
 * read the current value synchronously — which async results need in order
 * to tell whether they still belong to what is shown — and so that each
 * component re-renders only for the slice it selects.
 */
export interface Store<T> {
  get(): T;
  /** Merges `patch` (or the patch computed from the current state) into the state. */
  set(patch: Partial<T> | ((state: T) => Partial<T>)): void;
  subscribe(listener: () => void): () => void;
}

export function createStore<T extends object>(initial: T): Store<T> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    set(patch) {
      const change = typeof patch === 'function' ? patch(state) : patch;
      let changed = false;
      for (const key of Object.keys(change) as (keyof T)[]) {
        if (!Object.is(state[key], change[key])) {
          changed = true;
          break;
        }
      }
      if (!changed) return;
      state = { ...state, ...change };
      for (const listener of Array.from(listeners)) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** The part of a store's state that `select` picks; re-renders when it changes (by `Object.is`). */
export function useStoreValue<T, S>(store: Store<T>, select: (state: T) => S): S {
  return useSyncExternalStore(store.subscribe, () => select(store.get()));
}

import { createContext, useContext } from 'react';
import type { MemoryPane } from '../state/memory-pane';

// The canvas draws cards through its own renderer; they reach the pane's
// controller through this context rather than through node data.
export const MemoryPaneContext = createContext<MemoryPane | null>(null);

export function useMemoryPane(): MemoryPane {
  const pane = useContext(MemoryPaneContext);
  if (!pane) throw new Error('useMemoryPane needs a MemoryPaneContext');
  return pane;
}

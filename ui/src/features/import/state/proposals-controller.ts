// "Propose memories" in Settings → Data: the background proposals' progress
// (read once, then followed through `memory_proposal_progress` events),
// starting and cancelling them, and keeping or discarding every memory to
// review at once.
import * as bridge from '../../../lib/bridge';
import { errorText, type ProposalProgress } from '../../../lib/bridge';
import { listen } from '../../../lib/events';
import { createStore, type Store } from '../../../lib/store';

export const DISCARD_ALL_CONFIRMATION =
  'Discard every proposed memory that is still to review? Memories you kept stay.';

export interface ProposalsView {
  /** Null until the first answer. */
  progress: ProposalProgress | null;
  /** A start, a cancel or a keep/discard-all is under way. */
  busy: boolean;
  /** The last command's failure, shown until the next one. */
  error: string | null;
}

export interface ProposalsController {
  state: Store<ProposalsView>;
  /** Follows the progress events; returns the function that stops following. */
  start(): () => void;
  refresh(): Promise<void>;
  propose(): Promise<void>;
  cancel(): Promise<void>;
  keepAll(): Promise<void>;
  discardAll(): Promise<void>;
}

export interface ProposalsDeps {
  /** Runs after memories were kept or discarded here (to reload the memory pane). */
  memoriesChanged?: () => void;
  confirm?: (text: string) => boolean;
}

export function createProposalsController({
  memoriesChanged = () => {},
  confirm = (text) => window.confirm(text),
}: ProposalsDeps = {}): ProposalsController {
  const state = createStore<ProposalsView>({ progress: null, busy: false, error: null });

  const refresh = async () => {
    try {
      state.set({ progress: await bridge.getMemoryProposals() });
    } catch (failure) {
      console.error('Failed to read the memory proposals:', failure);
    }
  };

  // Runs one command with the buttons disabled; its failure is shown.
  const act = async (what: string, command: () => Promise<unknown>) => {
    if (state.get().busy) return;
    state.set({ busy: true, error: null });
    try {
      await command();
    } catch (failure) {
      console.error(`Failed to ${what}:`, failure);
      state.set({ error: errorText(failure) });
    } finally {
      state.set({ busy: false });
      await refresh();
    }
  };

  return {
    state,
    start() {
      return listen('memory_proposal_progress', (progress) => state.set({ progress }));
    },
    refresh,
    propose: () =>
      act('propose memories', async () => {
        state.set({ progress: await bridge.proposeMemories() });
      }),
    cancel: () => act('cancel the proposals', () => bridge.cancelMemoryProposals()),
    keepAll: () =>
      act('keep the proposed memories', async () => {
        await bridge.keepAllMemories(null);
        memoriesChanged();
      }),
    async discardAll() {
      if (!confirm(DISCARD_ALL_CONFIRMATION)) return;
      await act('discard the proposed memories', async () => {
        await bridge.discardAllMemories(null);
        memoriesChanged();
      });
    },
  };
}

// Importing a ChatGPT export: the file chooser, the running import's
// counts (from `import_progress` events), Cancel, and the summary.
import * as bridge from '../../../lib/bridge';
import { errorText, type ImportSummary } from '../../../lib/bridge';
import { listen } from '../../../lib/events';
import { createStore, type Store } from '../../../lib/store';

export type ImportTask =
  | { kind: 'idle' }
  | { kind: 'choosing' }
  | { kind: 'running'; progress: ImportSummary | null; cancelling: boolean }
  | { kind: 'done'; summary: ImportSummary }
  | { kind: 'failed'; text: string };

export interface ImportController {
  state: Store<{ task: ImportTask }>;
  start(): Promise<void>;
  cancel(): Promise<void>;
}

/** `imported` runs after an import that wrote anything (to reload the conversation list). */
export function createImportController(imported: () => Promise<void> | void): ImportController {
  const state = createStore<{ task: ImportTask }>({ task: { kind: 'idle' } });
  const busy = () => ['choosing', 'running'].includes(state.get().task.kind);

  return {
    state,
    async start() {
      if (busy()) return;
      state.set({ task: { kind: 'choosing' } });
      let stop: (() => void) | null = null;
      try {
        const path = await bridge.chooseImportFile();
        if (path === null || path === undefined) {
          state.set({ task: { kind: 'idle' } });
          return;
        }
        state.set({ task: { kind: 'running', progress: null, cancelling: false } });
        stop = listen('import_progress', (progress) => {
          const task = state.get().task;
          if (task.kind === 'running') state.set({ task: { ...task, progress } });
        });
        const summary = await bridge.importConversations(path);
        state.set({ task: { kind: 'done', summary } });
        if (summary.imported + summary.updated > 0) await imported();
      } catch (failure) {
        console.error('Failed to import conversations:', failure);
        state.set({ task: { kind: 'failed', text: `Import failed: ${errorText(failure)}` } });
      } finally {
        stop?.();
      }
    },
    async cancel() {
      const task = state.get().task;
      if (task.kind !== 'running' || task.cancelling) return;
      state.set({ task: { ...task, cancelling: true } });
      try {
        await bridge.cancelImport();
      } catch (failure) {
        console.error('Failed to cancel the import:', failure);
      }
    },
  };
}

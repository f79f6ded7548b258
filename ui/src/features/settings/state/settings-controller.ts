import type { ChatScreen } from '../../../app/chat-screen';
import type { SettingsTab } from '../../../app/screen-state';
import * as bridge from '../../../lib/bridge';
import { errorText, type Provider } from '../../../lib/bridge';
import { createStore, type Store } from '../../../lib/store';
import { savePreference } from './preferences';
import { PROVIDERS, type KeyProvider } from './providers';

/** How long the dialog stays after the keys were saved, so the user sees it went through. */
export const CLOSE_AFTER_SAVE_MS = 500;

export const CLEAR_CONFIRMATION =
  'Delete all conversations, messages, memories and attachments? Your API key stays. This cannot be undone.';

/** The Data tab's export and clear actions. */
export type DataTask =
  | { kind: 'idle' }
  | { kind: 'exporting' }
  | { kind: 'exported'; path: string; conversations: number; messages: number }
  | { kind: 'clearing' }
  | { kind: 'cleared' }
  | { kind: 'failed'; text: string };

export type DataLocationState =
  | { kind: 'unknown' }
  | { kind: 'loading' }
  | { kind: 'known'; dataDir: string }
  | { kind: 'failed' };

export interface SettingsState {
  tab: SettingsTab;
  /** The keys being edited, by provider id. */
  keys: Record<Provider, string>;
  saving: boolean;
  /** Why the last save failed, shown on the API Keys tab; the typed keys stay. */
  keyError: string | null;
  supportOpen: boolean;
  dataLocation: DataLocationState;
  dataTask: DataTask;
  /** "Check for Updates" was pressed: say how updates arrive. */
  updateNoteShown: boolean;
}

export interface SettingsController {
  readonly state: Store<SettingsState>;
  /** The dialog has opened on `initialTab`: show it and reload the stored keys. */
  opened(initialTab: SettingsTab): Promise<void>;
  /** X, "Close", the backdrop: nothing is saved; the dialog's own support dialog is discarded. */
  close(): void;
  showTab(tab: SettingsTab): void;
  editKey(provider: Provider, key: string): void;
  saveKeys(): Promise<void>;
  /** Stores the model new conversations start with. */
  chooseDefaultModel(model: string): Promise<void>;
  /** Stores the "Auto-generate memories" switch. */
  switchAutoMemories(on: boolean): Promise<void>;
  openSupport(): void;
  closeSupport(): void;
  /** Learns the data folder once; later calls keep what is known. */
  loadDataLocation(): Promise<void>;
  exportAll(): Promise<void>;
  clearAll(): Promise<void>;
  showUpdateNote(): void;
  dispose(): void;
}

export interface SettingsDeps {
  providers?: readonly KeyProvider[];
  /** The shell's modal confirmation dialog. */
  confirm?: (text: string) => boolean;
}

/** `text` as a sentence: capital first letter, closing full stop. */
function sentence(text: string): string {
  const trimmed = text.trim();
  if (trimmed === '') return 'Please try again.';
  const capital = trimmed.charAt(0).toUpperCase() + trimmed.slice(1);
  return /[.!?]$/.test(capital) ? capital : `${capital}.`;
}

function emptyKeys(providers: readonly KeyProvider[]): Record<Provider, string> {
  return Object.fromEntries(providers.map((p) => [p.id, ''])) as Record<Provider, string>;
}

export function createSettingsController(
  chatScreen: ChatScreen,
  { providers = PROVIDERS, confirm = (text) => window.confirm(text) }: SettingsDeps = {},
): SettingsController {
  const { screen } = chatScreen;
  const state = createStore<SettingsState>({
    tab: 'api-keys',
    keys: emptyKeys(providers),
    saving: false,
    keyError: null,
    supportOpen: false,
    dataLocation: { kind: 'unknown' },
    dataTask: { kind: 'idle' },
    updateNoteShown: false,
  });
  // Counts openings and closings, so that a close scheduled after a save
  // does not close a dialog that was closed and opened again meanwhile.
  let visit = 0;
  let closeTimer: ReturnType<typeof setTimeout> | undefined;

  const close = () => {
    visit += 1;
    clearTimeout(closeTimer);
    state.set({ supportOpen: false });
    screen.set({ settingsOpen: false });
  };

  const busy = () => {
    const kind = state.get().dataTask.kind;
    return kind === 'exporting' || kind === 'clearing';
  };

  return {
    state,
    async opened(initialTab) {
      visit += 1;
      clearTimeout(closeTimer);
      state.set({ tab: initialTab, keyError: null });
      const loaded = emptyKeys(providers);
      for (const provider of providers) {
        try {
          const stored = await bridge.getApiKey(provider.id);
          if (typeof stored === 'string' && stored !== '') loaded[provider.id] = stored;
        } catch (failure) {
          console.error(`Failed to load ${provider.name} key:`, failure);
        }
      }
      state.set({ keys: loaded });
    },
    close,
    showTab(tab) {
      state.set({ tab });
    },
    editKey(provider, key) {
      state.set(({ keys }) => ({ keys: { ...keys, [provider]: key }, keyError: null }));
    },
    async saveKeys() {
      if (state.get().saving) return;
      const mine = visit;
      state.set({ saving: true, keyError: null });
      const keys = state.get().keys;
      try {
        for (const provider of providers) {
          const key = keys[provider.id] ?? '';
          // A blank field never removes a stored key; the core trims what it stores.
          if (key.trim() === '') continue;
          await bridge.saveApiKey(provider.id, key);
        }
        clearTimeout(closeTimer);
        closeTimer = setTimeout(() => {
          if (mine === visit && screen.get().settingsOpen) close();
        }, CLOSE_AFTER_SAVE_MS);
      } catch (failure) {
        console.error('Failed to save API keys:', failure);
        // The dialog stays open with the typed key, and says why.
        state.set({ keyError: `The key was not saved. ${sentence(errorText(failure))}` });
      } finally {
        state.set({ saving: false });
      }
    },
    chooseDefaultModel: (model) =>
      savePreference(screen, { defaultModel: model }, chatScreen.notices.showError),
    switchAutoMemories: (on) => savePreference(screen, { autoMemories: on }, chatScreen.notices.showError),
    openSupport() {
      state.set({ supportOpen: true });
    },
    closeSupport() {
      state.set({ supportOpen: false });
    },
    async loadDataLocation() {
      const { kind } = state.get().dataLocation;
      if (kind === 'known' || kind === 'loading') return;
      state.set({ dataLocation: { kind: 'loading' } });
      try {
        const location = await bridge.getDataDir();
        if (typeof location?.data_dir !== 'string') throw new Error('no data folder in the answer');
        state.set({ dataLocation: { kind: 'known', dataDir: location.data_dir } });
      } catch (failure) {
        console.error('Failed to load the data folder:', failure);
        state.set({ dataLocation: { kind: 'failed' } });
      }
    },
    async exportAll() {
      if (busy()) return;
      state.set({ dataTask: { kind: 'exporting' } });
      try {
        const path = await bridge.chooseExportPath();
        if (path === null || path === undefined) {
          state.set({ dataTask: { kind: 'idle' } });
          return;
        }
        const summary = await bridge.exportAllData(path);
        state.set({ dataTask: { kind: 'exported', ...summary } });
      } catch (failure) {
        console.error('Failed to export data:', failure);
        state.set({ dataTask: { kind: 'failed', text: `Export failed: ${errorText(failure)}` } });
      }
    },
    async clearAll() {
      if (busy()) return;
      if (!confirm(CLEAR_CONFIRMATION)) return;
      state.set({ dataTask: { kind: 'clearing' } });
      try {
        await bridge.clearAllData();
      } catch (failure) {
        console.error('Failed to clear data:', failure);
        state.set({ dataTask: { kind: 'failed', text: `Clearing failed: ${errorText(failure)}` } });
        // Part of the data may be gone: show what is left.
      }
      // The chat screen shows the empty state: no conversation current, the
      // list reloaded, the memory pane told to reload.
      chatScreen.navigation.select(null);
      screen.set((s) => ({ messages: [], memoryRefreshCounter: s.memoryRefreshCounter + 1 }));
      await chatScreen.conversations.loadConversations();
      if (state.get().dataTask.kind === 'clearing') state.set({ dataTask: { kind: 'cleared' } });
    },
    showUpdateNote() {
      state.set({ updateNoteShown: true });
    },
    dispose() {
      clearTimeout(closeTimer);
    },
  };
}

import type { ScreenStore } from '../../../app/screen-state';
import * as bridge from '../../../lib/bridge';
import { errorText } from '../../../lib/bridge';

export const PREFERENCES_SAVE_FAILED = 'Failed to save the preference';

function apply(screen: ScreenStore, stored: bridge.Preferences) {
  screen.set({ defaultModel: stored.default_model, autoMemories: stored.auto_memories });
}

/**
 * Reads the stored preferences at start. The model chosen in the composer
 * becomes the default model unless the user has already picked one. A
 * failure leaves the built-in defaults (and is only logged: the app works
 * without them).
 */
export async function loadPreferences(screen: ScreenStore): Promise<void> {
  const before = screen.get();
  try {
    const stored = await bridge.getPreferences();
    if (typeof stored?.default_model !== 'string' || typeof stored.auto_memories !== 'boolean') return;
    apply(screen, stored);
    if (screen.get().selectedModel === before.selectedModel) screen.set({ selectedModel: stored.default_model });
  } catch (failure) {
    console.error('Failed to load preferences:', errorText(failure));
  }
}

/** Stores a preference change; the screen shows what the core stored, or the old value and an error. */
export async function savePreference(
  screen: ScreenStore,
  change: { defaultModel: string } | { autoMemories: boolean },
  showError: (text: string) => void,
): Promise<void> {
  const previous = screen.get();
  screen.set(change);
  try {
    const stored =
      'defaultModel' in change
        ? await bridge.setDefaultModel(change.defaultModel)
        : await bridge.setAutoMemories(change.autoMemories);
    apply(screen, stored);
  } catch (failure) {
    screen.set({ defaultModel: previous.defaultModel, autoMemories: previous.autoMemories });
    showError(`${PREFERENCES_SAVE_FAILED}: ${errorText(failure)}`);
  }
}

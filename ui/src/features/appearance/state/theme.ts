import * as bridge from '../../../lib/bridge';
import { errorText, type Appearance } from '../../../lib/bridge';
import { createStore, type Store } from '../../../lib/store';

export const APPEARANCE_SAVE_FAILED = 'Failed to save the appearance';

export interface ThemeState {
  /** What the user chose in Settings → Appearance (stored by the core). */
  choice: Appearance;
  /** Whether the desktop prefers dark (the settings portal, through the window). */
  systemDark: boolean;
  /** Why the last choice could not be stored; null when it was. */
  error: string | null;
}

/** The look a choice gives: "system" follows the desktop, the others are fixed. */
export function isDark(state: Pick<ThemeState, 'choice' | 'systemDark'>): boolean {
  return state.choice === 'dark' || (state.choice === 'system' && state.systemDark);
}

export interface ThemeController {
  state: Store<ThemeState>;
  /** Stores the choice, shows it at once, and tells the window; a refusal puts the old look back. */
  choose(choice: Appearance): Promise<void>;
  /** Follows the desktop's scheme (the window's `color_scheme_changed` events); returns the stop. */
  start(): () => void;
}

/**
 * The page's look. The window puts the stored choice and the desktop's
 * scheme on the page before it runs (and the `dark` class on <html>, so the
 * first paint is already right); this keeps the class true to the state
 * afterwards: a choice made in Settings, or the desktop switching its style.
 */
export function createThemeController(options: { root?: HTMLElement } = {}): ThemeController {
  const root = options.root ?? document.documentElement;
  const state = createStore<ThemeState>({ ...bridge.startingAppearance(), error: null });
  const show = () => root.setAttribute('data-look', isDark(state.get()) ? 'dark' : 'light');
  show();
  state.subscribe(show);

  return {
    state,
    async choose(choice) {
      const previous = state.get().choice;
      if (choice === previous) return;
      state.set({ choice, error: null });
      try {
        await bridge.setAppearance(choice);
      } catch (failure) {
        // Another choice made meanwhile stays.
        if (state.get().choice === choice) state.set({ choice: previous });
        state.set({ error: `${APPEARANCE_SAVE_FAILED}: ${errorText(failure)}` });
        return;
      }
      // The window's own colours (title bar, ground before the next load).
      bridge.setWindowAppearance(choice).catch((failure) => {
        console.error('The window did not take the appearance:', errorText(failure));
      });
    },
    start() {
      let quillo: bridge.QuilloBridge;
      try {
        quillo = bridge.requireBridge();
      } catch {
        return () => {}; // a plain browser: no desktop to follow
      }
      return quillo.listen('color_scheme_changed', (payload) => {
        const dark = (payload as bridge.ColorSchemePayload | null)?.dark;
        if (typeof dark === 'boolean') state.set({ systemDark: dark });
      });
    },
  };
}

import type { ChatScreen } from '../../../app/chat-screen';
import * as bridge from '../../../lib/bridge';
import { errorText, type InstructionTexts } from '../../../lib/bridge';
import { createStore, type Store } from '../../../lib/store';

/** The core's bound on each text, in characters (code points), white space around not counted. */
export const MAX_INSTRUCTION_CHARS = 1500;
export const ANSWER_STYLE_LABEL = 'How should Quillo answer?';
export const ABOUT_USER_LABEL = 'What should Quillo know about you?';

/** Characters as the core counts them. */
export function instructionLength(text: string): number {
  return [...text.trim()].length;
}

/** Why the texts cannot be saved, or null. The core checks the same and has the last word. */
export function instructionProblem(texts: InstructionTexts): string | null {
  for (const [label, text] of [
    [ANSWER_STYLE_LABEL, texts.answer_style],
    [ABOUT_USER_LABEL, texts.about_user],
  ] as const) {
    const length = instructionLength(text);
    if (length > MAX_INSTRUCTION_CHARS) {
      return `“${label}” is too long: ${length} characters, at most ${MAX_INSTRUCTION_CHARS}`;
    }
  }
  return null;
}

const EMPTY: InstructionTexts = { answer_style: '', about_user: '' };

export interface SettingsInstructions {
  texts: InstructionTexts;
  /** As stored: the Save button is offered when the texts differ. */
  stored: InstructionTexts;
  status: 'idle' | 'loading' | 'saving' | 'saved' | 'failed';
  error: string | null;
}

export interface ConversationDialog {
  conversationId: string;
  status: 'loading' | 'ready' | 'saving' | 'failed';
  /** The conversation uses its own texts rather than the settings'. */
  own: boolean;
  texts: InstructionTexts;
  settings: InstructionTexts;
  error: string | null;
}

export interface InstructionsState {
  settings: SettingsInstructions;
  dialog: ConversationDialog | null;
}

export interface InstructionsController {
  state: Store<InstructionsState>;
  loadSettings(): Promise<void>;
  editSettings(patch: Partial<InstructionTexts>): void;
  saveSettings(): Promise<void>;
  openFor(conversationId: string): Promise<void>;
  setOwn(own: boolean): void;
  editOwn(patch: Partial<InstructionTexts>): void;
  saveOwn(): Promise<void>;
  close(): void;
}

const controllers = new WeakMap<ChatScreen, InstructionsController>();

/** The one instructions controller of a chat screen, made on first use. */
export function instructionsOf(chat: ChatScreen): InstructionsController {
  let controller = controllers.get(chat);
  if (!controller) {
    controller = createInstructions();
    controllers.set(chat, controller);
  }
  return controller;
}

export function createInstructions(): InstructionsController {
  const state = createStore<InstructionsState>({
    settings: { texts: EMPTY, stored: EMPTY, status: 'idle', error: null },
    dialog: null,
  });
  const setSettings = (patch: Partial<SettingsInstructions>) =>
    state.set((s) => ({ settings: { ...s.settings, ...patch } }));
  const setDialog = (patch: Partial<ConversationDialog>) =>
    state.set((s) => (s.dialog ? { dialog: { ...s.dialog, ...patch } } : {}));

  return {
    state,
    async loadSettings() {
      setSettings({ status: 'loading', error: null });
      try {
        const stored = await bridge.getPreferences();
        const texts = { answer_style: stored.answer_style ?? '', about_user: stored.about_user ?? '' };
        setSettings({ texts, stored: texts, status: 'idle' });
      } catch (failure) {
        setSettings({ status: 'failed', error: errorText(failure) });
      }
    },
    editSettings(patch) {
      setSettings({ texts: { ...state.get().settings.texts, ...patch }, status: 'idle', error: null });
    },
    async saveSettings() {
      const { texts } = state.get().settings;
      const problem = instructionProblem(texts);
      if (problem) {
        setSettings({ status: 'failed', error: problem });
        return;
      }
      setSettings({ status: 'saving', error: null });
      try {
        const stored = await bridge.setCustomInstructions(texts.answer_style, texts.about_user);
        const kept = { answer_style: stored.answer_style ?? '', about_user: stored.about_user ?? '' };
        setSettings({ texts: kept, stored: kept, status: 'saved' });
      } catch (failure) {
        // The typed texts stay, so nothing is lost.
        setSettings({ status: 'failed', error: errorText(failure) });
      }
    },
    async openFor(conversationId) {
      state.set({
        dialog: { conversationId, status: 'loading', own: false, texts: EMPTY, settings: EMPTY, error: null },
      });
      try {
        const answer = await bridge.getConversationInstructions(conversationId);
        if (state.get().dialog?.conversationId !== conversationId) return;
        setDialog({
          status: 'ready',
          own: answer.conversation !== null,
          // Starting from the settings' texts is the usual wish when making the conversation's own.
          texts: answer.conversation ?? answer.settings,
          settings: answer.settings,
        });
      } catch (failure) {
        if (state.get().dialog?.conversationId === conversationId) setDialog({ status: 'failed', error: errorText(failure) });
      }
    },
    setOwn(own) {
      setDialog({ own, error: null });
    },
    editOwn(patch) {
      const dialog = state.get().dialog;
      if (dialog) setDialog({ texts: { ...dialog.texts, ...patch }, error: null });
    },
    async saveOwn() {
      const dialog = state.get().dialog;
      if (!dialog || dialog.status === 'saving' || dialog.status === 'loading') return;
      if (dialog.own) {
        const problem = instructionProblem(dialog.texts);
        if (problem) {
          setDialog({ error: problem });
          return;
        }
      }
      setDialog({ status: 'saving', error: null });
      try {
        if (dialog.own) {
          await bridge.setConversationInstructions(dialog.conversationId, dialog.texts.answer_style, dialog.texts.about_user);
        } else {
          await bridge.clearConversationInstructions(dialog.conversationId);
        }
        if (state.get().dialog?.conversationId === dialog.conversationId) state.set({ dialog: null });
      } catch (failure) {
        setDialog({ status: 'ready', error: errorText(failure) });
      }
    },
    close() {
      state.set({ dialog: null });
    },
  };
}

import { useEffect } from 'react';
import { useChatScreen } from '../../../app/chat-screen';
import { useStoreValue } from '../../../lib/store';
import { instructionsOf } from '../state/instructions';
import { InstructionFields } from './InstructionFields';

/** Settings: the custom instructions sent with every conversation that has none of its own. */
export function InstructionsSection() {
  const controller = instructionsOf(useChatScreen());
  const settings = useStoreValue(controller.state, (s) => s.settings);
  useEffect(() => {
    void controller.loadSettings();
  }, [controller]);
  const changed =
    settings.texts.answer_style !== settings.stored.answer_style ||
    settings.texts.about_user !== settings.stored.about_user;
  return (
    <section aria-labelledby="instructions-heading" className="space-y-3 border-t border-line pt-4" data-testid="instructions-section">
      <div>
        <h4 id="instructions-heading" className="text-xs font-medium text-ink">
          Custom instructions
        </h4>
        <p className="text-xs text-faint">
          Both optional. Sent at the start of every conversation's instructions to the model, unless a conversation has
          its own (from its menu).
        </p>
      </div>
      <InstructionFields
        idPrefix="settings-instructions"
        texts={settings.texts}
        disabled={settings.status === 'loading' || settings.status === 'saving'}
        onChange={controller.editSettings}
      />
      {settings.error && (
        <p role="alert" className="text-xs text-red-700" data-testid="instructions-error">
          {settings.error}
        </p>
      )}
      <div className="flex items-center justify-end gap-3">
        {settings.status === 'saved' && !changed && (
          <span className="text-xs text-subtle" role="status">
            Saved
          </span>
        )}
        <button
          type="button"
          disabled={!changed || settings.status === 'saving'}
          onClick={() => void controller.saveSettings()}
          className="h-8 rounded-lg bg-brand px-4 text-xs font-medium text-white transition-colors hover:bg-brand-dark focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2 disabled:opacity-40"
          data-testid="save-instructions"
        >
          {settings.status === 'saving' ? 'Saving...' : 'Save instructions'}
        </button>
      </div>
    </section>
  );
}

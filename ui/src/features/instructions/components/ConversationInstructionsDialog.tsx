import { useChatScreen } from '../../../app/chat-screen';
import { Dialog } from '../../../components/ui/dialog';
import { useStoreValue } from '../../../lib/store';
import { instructionsOf } from '../state/instructions';
import { InstructionFields } from './InstructionFields';

/** A conversation's own custom instructions, opened from the conversation menu. */
export function ConversationInstructionsDialog() {
  const controller = instructionsOf(useChatScreen());
  const dialog = useStoreValue(controller.state, (s) => s.dialog);
  const busy = dialog?.status === 'loading' || dialog?.status === 'saving';
  return (
    <Dialog
      open={dialog !== null}
      onClose={controller.close}
      title="Instructions for this conversation"
      className="max-w-xl"
    >
      <div className="min-h-0 space-y-3 overflow-y-auto p-4" data-testid="conversation-instructions">
        <fieldset className="space-y-1" disabled={busy}>
          <legend className="sr-only">Which instructions this conversation uses</legend>
          <label className="flex items-center gap-2 text-xs text-ink">
            <input
              type="radio"
              name="conversation-instructions-choice"
              checked={dialog !== null && !dialog.own}
              onChange={() => controller.setOwn(false)}
              data-testid="use-settings-instructions"
            />
            Use my instructions from Settings
          </label>
          <label className="flex items-center gap-2 text-xs text-ink">
            <input
              type="radio"
              name="conversation-instructions-choice"
              checked={dialog?.own ?? false}
              onChange={() => controller.setOwn(true)}
              data-testid="use-own-instructions"
            />
            Use these instead, in this conversation only
          </label>
        </fieldset>
        {dialog?.own ? (
          <>
            <InstructionFields
              idPrefix="conversation-instructions"
              texts={dialog.texts}
              disabled={busy}
              onChange={controller.editOwn}
            />
            <p className="text-xs text-faint">Leave both empty to send no instructions in this conversation.</p>
          </>
        ) : (
          <p className="whitespace-pre-wrap rounded border border-line bg-surface p-2 text-xs text-subtle" data-testid="settings-instructions-preview">
            {dialog && (dialog.settings.answer_style || dialog.settings.about_user)
              ? [dialog.settings.answer_style, dialog.settings.about_user].filter(Boolean).join('\n\n')
              : 'No instructions are set in Settings.'}
          </p>
        )}
        {dialog?.error && (
          <p role="alert" className="text-xs text-red-700" data-testid="conversation-instructions-error">
            {dialog.error}
          </p>
        )}
        <div className="flex justify-end gap-3">
          <button
            type="button"
            onClick={controller.close}
            className="h-8 rounded-lg border border-line bg-white px-4 text-xs text-subtle hover:bg-surface focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
          >
            Cancel
          </button>
          <button
            type="button"
            disabled={busy}
            onClick={() => void controller.saveOwn()}
            className="h-8 rounded-lg bg-brand px-4 text-xs font-medium text-white hover:bg-brand-dark focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2 disabled:opacity-40"
            data-testid="save-conversation-instructions"
          >
            {dialog?.status === 'saving' ? 'Saving...' : 'Save'}
          </button>
        </div>
      </div>
    </Dialog>
  );
}

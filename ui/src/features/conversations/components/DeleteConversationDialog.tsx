import { useChatScreen, useScreen } from '../../../app/chat-screen';
import { Dialog } from '../../../components/ui/dialog';
import { DELETE_CONFIRMATION } from '../state/navigation';

/**
 * The app's own question before a conversation is deleted: it names the
 * conversation; "Delete" and "Cancel" (and Escape, the X, the backdrop)
 * answer it. "Cancel" has the focus first, so Enter alone deletes nothing.
 */
export function DeleteConversationDialog() {
  const { navigation } = useChatScreen();
  const request = useScreen((s) => s.deleteRequest);
  return (
    <Dialog
      open={request !== null}
      onClose={() => navigation.answerDelete(false)}
      title="Delete conversation"
      nested
      className="max-w-md"
    >
      <div className="space-y-2 px-6 py-4">
        <p className="text-sm text-ink" data-testid="delete-conversation-name">
          Delete <span className="font-semibold [overflow-wrap:anywhere]">“{request?.title}”</span>?
        </p>
        <p className="text-sm text-subtle">{DELETE_CONFIRMATION.replace(/^Delete this conversation\? /, '')}</p>
      </div>
      <div className="flex justify-end gap-3 border-t border-line bg-surface px-6 py-4">
        <button
          type="button"
          autoFocus
          onClick={() => navigation.answerDelete(false)}
          className="h-9 rounded-lg border border-line bg-panel px-4 text-sm text-ink transition-colors hover:bg-surface focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
        >
          Cancel
        </button>
        <button
          type="button"
          onClick={() => navigation.answerDelete(true)}
          className="h-9 rounded-lg bg-danger px-4 text-sm font-medium text-white transition-colors hover:bg-danger-dark focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2"
        >
          Delete
        </button>
      </div>
    </Dialog>
  );
}

import { useChatScreen, useScreen } from '../../../app/chat-screen';
import { ErrorBanner } from '../../../components/ui/notices';

/** The bottom of the chat pane: the error banner, then the message composer. */
export function Composer() {
  const { notices } = useChatScreen();
  const errorMessage = useScreen((s) => s.errorMessage);
  return (
    <div className="shrink-0 border-t border-line bg-surface p-3" data-testid="composer">
      {errorMessage !== null && <ErrorBanner message={errorMessage} onDismiss={notices.clearError} />}
    </div>
  );
}

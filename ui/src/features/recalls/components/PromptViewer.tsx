import { useChatScreen } from '../../../app/chat-screen';
import { Dialog } from '../../../components/ui/dialog';
import { useStoreValue } from '../../../lib/store';

/** "What the model saw": a reply's system prompt, read-only. */
export function PromptViewer() {
  const { recalls } = useChatScreen();
  const prompt = useStoreValue(recalls.state, (s) => s.prompt);
  return (
    <Dialog
      open={prompt !== null}
      onClose={() => recalls.closePrompt()}
      title="What the model saw"
      className="max-w-3xl"
    >
      <div className="min-h-0 overflow-y-auto p-4" data-testid="prompt-viewer">
        <p className="mb-2 text-xs text-subtle">
          The system prompt sent with this reply, before the conversation's messages.
        </p>
        {prompt?.status === 'loading' && <p className="text-sm text-subtle">Loading…</p>}
        {prompt?.status === 'failed' && (
          <p role="alert" className="text-sm text-danger-text">
            {prompt.error}
          </p>
        )}
        {prompt?.status === 'ready' && (
          <>
            {!prompt.complete && (
              <p className="mb-2 rounded border border-highlight-ring bg-highlight-wash p-2 text-xs text-ink">
                A memory recalled for this reply has been deleted since: its text is no longer kept, so it is
                left out below.
              </p>
            )}
            <p className="mb-2 text-xs text-subtle" data-testid="prompt-instructions">
              {prompt.instructions
                ? prompt.instructions.source === 'conversation'
                  ? 'It begins with this conversation’s own custom instructions.'
                  : 'It begins with your custom instructions from Settings.'
                : 'It was sent without custom instructions.'}
            </p>
            <pre
              className="whitespace-pre-wrap rounded border border-line bg-surface p-3 font-mono text-xs leading-relaxed text-ink [overflow-wrap:anywhere]"
              data-testid="prompt-text"
            >
              {prompt.text}
            </pre>
          </>
        )}
      </div>
    </Dialog>
  );
}

import { useChatScreen, useScreen } from '../../../app/chat-screen';
import { useStoreValue } from '../../../lib/store';
import { versionsOf } from '../state/reply-versions';
import { RegenerateButton } from './RegenerateButton';
import { VersionSwitcher } from './VersionSwitcher';

/**
 * Under the newest stored reply, once nothing is being written: "‹ 2/3 ›"
 * when it has versions, and "Ask again". Earlier replies keep the version
 * the conversation went on from, so they show neither.
 */
export function ReplyVersionControls({ messageId }: { messageId: string }) {
  const chat = useChatScreen();
  const versions = versionsOf(chat);
  const newest = useScreen((s) => s.messages.length > 0 && s.messages[s.messages.length - 1].id === messageId);
  const streamingHere = useScreen((s) => s.streamingMessageId === messageId);
  const idle = useScreen((s) => !s.isStreaming && !s.isLoading);
  const model = useScreen((s) => s.selectedModel);
  const entry = useStoreValue(versions.state, (s) => s.byMessage[messageId]);
  const busy = useStoreValue(versions.state, (s) => s.busyMessageId !== null);
  // Placeholders of a send in flight have no stored reply to ask again.
  if (!newest || messageId.startsWith('temp-') || (!idle && !streamingHere)) return null;
  return (
    <div className="ml-9 mt-1 flex items-center gap-2" data-testid="reply-versions">
      {entry && entry.count > 1 && (
        <VersionSwitcher
          shown={entry.shown}
          count={entry.count}
          disabled={busy || !idle}
          onShow={(version) => void versions.show(messageId, version)}
        />
      )}
      <RegenerateButton
        model={model}
        disabled={busy || !idle}
        onRegenerate={(chosen) => void versions.regenerate(messageId, chosen)}
      />
    </div>
  );
}

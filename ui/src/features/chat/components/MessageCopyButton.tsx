import { useScreen } from '../../../app/chat-screen';
import type { ChatMessage } from '../../../app/screen-state';
import { CopyButton } from '../../../components/ui/CopyButton';

/**
 * Copies a message's Markdown source, as stored (the text the model wrote,
 * or what the user typed). Not offered on a reply that is still streaming:
 * its text is not whole yet.
 */
export function MessageCopyButton({ message }: { message: ChatMessage }) {
  const streaming = useScreen((s) => s.streamingMessageId === message.id);
  if (streaming || message.content === '') return null;
  return (
    <CopyButton
      text={() => message.content}
      label={message.role === 'user' ? 'Copy your message' : 'Copy reply'}
      className="message-copy ml-auto opacity-0 focus-visible:opacity-100 group-focus-within/row:opacity-100 group-hover/row:opacity-100 data-[copy-state=copied]:opacity-100 data-[copy-state=failed]:opacity-100"
      testId="copy-message"
    />
  );
}

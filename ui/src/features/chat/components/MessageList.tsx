import { Bot, Infinity as InfinityIcon, User } from 'lucide-react';
import { useEffect, useRef } from 'react';
import { useScreen } from '../../../app/chat-screen';
import type { ChatMessage } from '../../../app/screen-state';

/** The scrolling middle of the chat pane. */
export function MessageList() {
  const messages = useScreen((s) => s.messages);
  return <MessageListView messages={messages} />;
}

export function MessageListView({ messages }: { messages: ChatMessage[] }) {
  const endRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    endRef.current?.scrollIntoView?.({ behavior: 'smooth' });
  }, [messages]);

  return (
    <div className="min-h-0 flex-1 overflow-y-auto p-4" data-testid="message-list">
      {messages.length === 0 ? (
        <EmptyState />
      ) : (
        <ol className="space-y-4">
          {messages.map((message) => (
            <MessageRow key={message.id} message={message} />
          ))}
        </ol>
      )}
      <div ref={endRef} aria-hidden="true" />
    </div>
  );
}

function EmptyState() {
  return (
    <div className="flex flex-col items-center justify-center py-20 text-center">
      <InfinityIcon aria-hidden="true" className="h-16 w-16 text-brand/70" strokeWidth={2.5} />
      <h2 className="mt-4 text-3xl font-semibold text-ink">Start a conversation</h2>
      <p className="mt-2 text-lg text-subtle">Your AI assistant with unlimited memory</p>
      <p className="mt-4 flex items-center gap-2 text-sm text-faint">
        <InfinityIcon aria-hidden="true" className="h-[18px] w-[18px] text-brand" />
        Every conversation is remembered forever
      </p>
    </div>
  );
}

function MessageRow({ message }: { message: ChatMessage }) {
  const isUser = message.role === 'user';
  return (
    <li
      data-role={message.role}
      className={`flex items-start gap-3 rounded-lg px-2 py-1 ${isUser ? '' : 'hover:bg-hover'}`}
    >
      <div
        className={`mt-0.5 flex h-6 w-6 shrink-0 items-center justify-center rounded-full border border-line ${
          isUser ? 'bg-surface' : 'bg-white'
        }`}
      >
        {isUser ? (
          <User aria-label="You" className="h-3.5 w-3.5 text-subtle" />
        ) : (
          <Bot aria-label="AI" className="h-4 w-4 text-ink" />
        )}
      </div>
      {isUser ? (
        <div className="max-w-full rounded-lg border border-line bg-surface px-3 py-1.5">
          {message.attachments && message.attachments.length > 0 && (
            <div className="mb-2 flex flex-wrap gap-2">
              {message.attachments.map((attachment) =>
                attachment.thumbnail_data ? (
                  <img
                    key={attachment.id}
                    src={attachment.thumbnail_data}
                    alt={attachment.file_name}
                    title={attachment.file_name}
                    className="h-32 w-32 rounded-md border border-tile-frame object-cover"
                  />
                ) : null,
              )}
            </div>
          )}
          <p className="whitespace-pre-wrap break-words text-[13px] leading-relaxed text-ink">{message.content}</p>
        </div>
      ) : (
        <div className="min-w-0 flex-1 whitespace-pre-wrap break-words text-[13px] leading-relaxed text-ink">
          {message.content}
        </div>
      )}
    </li>
  );
}

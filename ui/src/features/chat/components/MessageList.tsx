import { Infinity as InfinityIcon, Sparkles, User } from 'lucide-react';
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useChatScreen, useScreen } from '../../../app/chat-screen';
import { shownContent, type ChatMessage } from '../../../app/screen-state';
import { MarkdownContent } from '../../markdown';
import { RecallStrip } from '../../recalls';
import { rotateWaitingTexts } from '../state/waiting-texts';
import { useOncePerFrame } from '../hooks/use-once-per-frame';
import { useRowWindow } from '../hooks/use-row-window';
import { ImageViewer } from './ImageViewer';
import { MessageCopyButton } from './MessageCopyButton';
import { ReplyVersionControls } from './ReplyVersionControls';

/**
 * The scrolling middle of the chat pane: the messages, the waiting
 * indicator while a send with images waits, and the end marker that is
 * scrolled into view after every change.
 *
 * Only the rows in view and a margin around them are drawn (see
 * `useRowWindow`): a conversation of thousands of replies with code and
 * tables opens and scrolls as fast as a short one.
 */
/** How long a message opened from a search result stays highlighted. */
const HIGHLIGHT_MS = 2500;

export function MessageList() {
  const { screen } = useChatScreen();
  const messages = useScreen((s) => s.messages);
  const isLoading = useScreen((s) => s.isLoading);
  const [viewing, setViewing] = useState<{ src: string; alt: string } | null>(null);
  const scrollerRef = useRef<HTMLDivElement>(null);
  const endRef = useRef<HTMLDivElement>(null);
  const rows = useRowWindow(messages, scrollerRef);

  useEffect(() => rotateWaitingTexts(screen), [screen]);

  // After every change the end marker is scrolled into view, at most once a
  // frame: a streamed reply changes the list far more often than it is drawn.
  // When the end is not drawn (the reader scrolled far up) the list jumps to
  // it first; a smooth scroll across thousands of rows would draw them all.
  const scrollFrame = useRef<number | null>(null);
  const { showEnd } = rows;
  const scrollToEnd = useCallback(() => {
    if (scrollFrame.current !== null) return;
    scrollFrame.current = requestAnimationFrame(() => {
      scrollFrame.current = null;
      // scrollIntoView also scrolls the ancestors: the page never has room
      // to scroll (the frame hides overflow, and the list is the positioned
      // box of what is placed absolutely inside it), so only the list moves.
      if (showEnd()) endRef.current?.scrollIntoView?.({ behavior: 'smooth' });
    });
  }, [showEnd]);
  useEffect(scrollToEnd, [messages, isLoading, scrollToEnd]);
  // A streamed fragment changes the streaming row's text, not `messages`
  // (see ScreenState.streamBuffer): it is followed here without redrawing
  // the list.
  useEffect(() => {
    let streamed = screen.get().streamBuffer;
    return screen.subscribe(() => {
      const now = screen.get().streamBuffer;
      if (now === streamed) return;
      streamed = now;
      scrollToEnd();
    });
  }, [screen, scrollToEnd]);
  useEffect(
    () => () => {
      if (scrollFrame.current !== null) cancelAnimationFrame(scrollFrame.current);
    },
    [],
  );

  // A message asked for (a search result): once it is in the list, jump to
  // it and highlight it for a moment. The end scroll planned for the same
  // list change is called off, or it would undo the jump.
  const revealMessage = useScreen((s) => s.revealMessage);
  const [highlighted, setHighlighted] = useState<ReadonlySet<string> | null>(null);
  const { showRow } = rows;
  useEffect(() => {
    if (!revealMessage) return;
    const index = messages.findIndex((message) => message.id === revealMessage.id);
    if (index < 0) return;
    if (scrollFrame.current !== null) {
      cancelAnimationFrame(scrollFrame.current);
      scrollFrame.current = null;
    }
    screen.set({ revealMessage: null });
    showRow(index);
    const through = revealMessage.throughId
      ? messages.findIndex((message) => message.id === revealMessage.throughId)
      : index;
    const last = Math.max(index, through);
    setHighlighted(new Set(messages.slice(index, last + 1).map((message) => message.id)));
    // Drawn by now, with its true height: centre it exactly.
    requestAnimationFrame(() => {
      const row = Array.from(scrollerRef.current?.querySelectorAll<HTMLElement>('[data-message-id]') ?? []).find(
        (element) => element.dataset.messageId === revealMessage.id,
      );
      row?.scrollIntoView?.({ block: revealMessage.throughId ? 'start' : 'center' });
    });
  }, [revealMessage, messages, showRow, screen]);
  useEffect(() => {
    if (highlighted === null) return;
    const timer = setTimeout(() => setHighlighted(null), HIGHLIGHT_MS);
    return () => clearTimeout(timer);
  }, [highlighted]);

  // Stable, so that rows other than the one being streamed skip re-rendering.
  const openImage = useCallback((src: string, alt: string) => setViewing({ src, alt }), []);

  return (
    // `relative`: hidden headings of footnotes (absolutely placed) lie inside
    // the list, not against the page, which would grow and scroll.
    <div ref={scrollerRef} className="relative min-h-0 flex-1 overflow-y-auto p-4" data-testid="message-list">
      {messages.length === 0 ? (
        <EmptyState />
      ) : (
        <>
          <div aria-hidden="true" style={{ height: rows.spaceAbove }} data-testid="rows-above" />
          <ol aria-label="Messages">
            {messages.slice(rows.start, rows.end).map((message, i) => (
              <MessageRow
                key={message.id}
                message={message}
                first={rows.start + i === 0}
                highlighted={highlighted?.has(message.id) ?? false}
                onOpenImage={openImage}
                observe={rows.observe}
              />
            ))}
          </ol>
          <div aria-hidden="true" style={{ height: rows.spaceBelow }} data-testid="rows-below" />
        </>
      )}
      {isLoading && <WaitingIndicator />}
      <div ref={endRef} aria-hidden="true" data-testid="end-marker" />
      <ImageViewer image={viewing} onClose={() => setViewing(null)} />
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

function WaitingIndicator() {
  const thinkingText = useScreen((s) => s.thinkingText);
  return (
    <div className="mt-4 flex items-start gap-3 px-2 py-1" data-testid="waiting-indicator" aria-live="polite">
      <div className="mt-0.5 flex h-6 w-6 shrink-0 items-center justify-center rounded-full border border-brand/30 bg-brand/10 text-[10px] font-medium text-brand">
        AI
      </div>
      <p className="text-[13px] italic leading-relaxed text-subtle">{thinkingText}</p>
    </div>
  );
}

interface RowProps {
  message: ChatMessage;
  onOpenImage: (src: string, alt: string) => void;
}

interface MessageRowProps extends RowProps {
  /** The first message has no gap above it. */
  first: boolean;
  /** Just opened from a search result: marked for a moment. */
  highlighted: boolean;
  observe: (element: HTMLElement | null, id: string) => void;
}

/**
 * One message. Memoised on the message object: rows redraw only when their
 * message changes; the row being streamed into follows the stream's text
 * on its own (`AssistantText`).
 */
const MessageRow = memo(function MessageRow({ message, first, highlighted, onOpenImage, observe }: MessageRowProps) {
  const isUser = message.role === 'user';
  const id = message.id;
  const measure = useCallback((element: HTMLLIElement | null) => observe(element, id), [observe, id]);
  // The 16 px gap between messages is the row's own top padding, so that a
  // row's measured height includes it.
  return (
    <li
      ref={measure}
      data-role={message.role}
      data-message-id={id}
      data-highlighted={highlighted ? 'true' : undefined}
      className={first ? '' : 'pt-4'}
    >
      <div
        className={`group/row flex items-start gap-3 rounded-lg px-2 py-1 transition-colors duration-700 ${
          highlighted ? 'bg-highlight-wash ring-2 ring-highlight-ring' : isUser ? '' : 'hover:bg-hover'
        }`}
      >
      <div
        className={`mt-0.5 flex h-6 w-6 shrink-0 items-center justify-center rounded-full border border-line ${
          isUser ? 'bg-surface' : 'bg-panel'
        }`}
      >
        {isUser ? (
          <User aria-hidden="true" className="h-3.5 w-3.5 text-subtle" />
        ) : (
          <Sparkles role="img" aria-label="AI" className="h-4 w-4 text-brand" />
        )}
      </div>
      {isUser ? (
        <div className="min-w-0 max-w-full rounded-lg border border-line bg-surface px-3 py-1.5">
          <MessageImages message={message} onOpenImage={onOpenImage} />
          <p className="whitespace-pre-wrap text-[13px] leading-relaxed text-ink [overflow-wrap:anywhere]">
            {shownUserText(message)}
          </p>
        </div>
      ) : (
        <AssistantText id={id} content={message.content} stopped={message.stopped === true} />
      )}
      <MessageCopyButton message={message} />
      </div>
      {!isUser && <ReplyVersionControls messageId={id} />}
      {!isUser && <RecallStrip messageId={id} />}
    </li>
  );
});

// The marker the core stores after the text of a message sent with images.
const IMAGE_MARKER = /\s*\[📎 \d+ image\(s\) attached\]$/u;

/** The user's text; the stored image marker is left out where the pictures themselves are shown. */
function shownUserText(message: ChatMessage): string {
  const pictures =
    (message.images?.length ?? 0) > 0 || (message.attachments ?? []).some((attachment) => attachment.thumbnail_data);
  return pictures ? message.content.replace(IMAGE_MARKER, '') : message.content;
}

function AssistantText({ id, content, stopped }: { id: string; content: string; stopped: boolean }) {
  // The row being streamed into reads the stream's text itself, so a
  // fragment redraws this row and nothing else.
  const current = useScreen((s) => shownContent(s, { id, content }));
  const shown = useOncePerFrame(current);
  // The same element while the shown text is the same: a redraw of the row
  // between two frames does not reach the renderer.
  const text = useMemo(() => <MarkdownContent content={shown} />, [shown]);
  return (
    <div className="min-w-0 flex-1 text-[13px] leading-relaxed text-ink">
      {text}
      {stopped ? (
        <p className="mt-1 text-xs italic text-subtle" data-stopped="true">
          Stopped
        </p>
      ) : null}
    </div>
  );
}

const imageClass =
  'h-32 w-32 rounded-md border border-tile-frame object-cover transition hover:border-brand hover:brightness-90';

function MessageImages({ message, onOpenImage }: RowProps) {
  const stored = message.attachments ?? [];
  const sent = message.images ?? [];
  if (stored.length === 0 && sent.length === 0) return null;
  return (
    <div className="mb-2 flex flex-wrap gap-2">
      {stored.map((attachment) =>
        attachment.thumbnail_data ? (
          <img
            key={attachment.id}
            src={attachment.thumbnail_data}
            alt={attachment.file_name}
            title={attachment.file_name}
            className={imageClass}
            onClick={() => console.log('Open image:', attachment.file_path)}
          />
        ) : null,
      )}
      {sent.map((src, index) => (
        <button
          key={index}
          type="button"
          className="rounded-md focus-visible:outline focus-visible:outline-2 focus-visible:outline-brand"
          aria-label={`Show attachment-${index} larger`}
          title={`attachment-${index}`}
          onClick={() => onOpenImage(src, `attachment-${index}`)}
        >
          <img src={src} alt={`attachment-${index}`} className={imageClass} />
        </button>
      ))}
    </div>
  );
}

/** Draws model-written text. */
export function MarkdownContent({ content }: { content: string }) {
  return <div className="markdown-content whitespace-pre-wrap break-words">{content}</div>;
}

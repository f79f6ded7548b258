import { memo, useMemo, useRef } from 'react';
import Markdown from 'react-markdown';
import { filterAddress } from '../lib/addressFilter';
import { drawingPieces, splitBlocks, type BlockSplit } from '../lib/blocks';
import { rehypePlugins, remarkPlugins } from '../lib/pipeline';
import { markdownComponents } from './elements';
import '../markdown.css';

// Draws one piece of Markdown with the full pipeline.
export const MarkdownPiece = memo(function MarkdownPiece({ source }: { source: string }) {
  return (
    <Markdown
      remarkPlugins={remarkPlugins}
      rehypePlugins={rehypePlugins}
      urlTransform={filterAddress}
      components={markdownComponents}
    >
      {source}
    </Markdown>
  );
});

// Draws a text the model wrote (a reply, also while it streams in, or a
// memory). A streamed reply changes at every chunk, so the text is cut into
// top-level blocks and finished blocks keep their drawing; the result is the
// same as drawing the whole text at once.
export function MarkdownContent({ content }: { content: string }) {
  const lastSplit = useRef<BlockSplit | undefined>(undefined);
  const pieces = useMemo(() => {
    const split = splitBlocks(content, lastSplit.current);
    lastSplit.current = split;
    return drawingPieces(split);
  }, [content]);

  return (
    <div className="markdown-content">
      {pieces.map((source, index) => (
        // Top-level blocks are one line break apart, as in a whole drawing.
        <PieceWithSeparator key={index} source={source} separated={index > 0} />
      ))}
    </div>
  );
}

function PieceWithSeparator({ source, separated }: { source: string; separated: boolean }) {
  return (
    <>
      {separated ? '\n' : null}
      <MarkdownPiece source={source} />
    </>
  );
}

import { memo, useMemo, useRef } from 'react';
import { drawingPieces, splitBlocks, type BlockSplit, type Piece } from '../lib/blocks';
import { drawMarkdown, readMarkdown } from '../lib/render';
import { markdownComponents } from './elements';
import '../markdown.css';

// Draws one piece of Markdown with the full pipeline; a piece whose text is
// unchanged keeps its drawing.
const MarkdownPiece = memo(
  function MarkdownPiece({ piece }: { piece: Piece }) {
    return drawMarkdown(piece.tree ?? readMarkdown(piece.source), markdownComponents);
  },
  (before, after) => before.piece.source === after.piece.source,
);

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
      {pieces.map((piece, index) => (
        // Top-level blocks are one line break apart, as in a whole drawing.
        <PieceWithSeparator key={index} piece={piece} separated={index > 0} />
      ))}
    </div>
  );
}

function PieceWithSeparator({ piece, separated }: { piece: Piece; separated: boolean }) {
  return (
    <>
      {separated ? '\n' : null}
      <MarkdownPiece piece={piece} />
    </>
  );
}

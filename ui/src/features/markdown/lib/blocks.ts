import type { Nodes, Root, RootContent } from 'mdast';
import { readMarkdown } from './render';

export interface Block {
  node: RootContent;
  // Offsets into the text: `start` is the beginning of the block's first line.
  start: number;
  end: number;
  // Whether a blank line (or the start of the text) comes before the block.
  // Only there does reading start afresh: right after a block, how a line
  // reads can depend on that block (lazy continuation lines, setext
  // underlines, list items that may not interrupt).
  afterBlankLine: boolean;
  // Raw HTML can leave elements open that then wrap later blocks.
  hasHtml: boolean;
  // Link and footnote definitions change how other blocks read.
  isDefinition: boolean;
}

export interface BlockSplit {
  text: string;
  blocks: Block[];
}

function containsHtml(node: Nodes): boolean {
  if (node.type === 'html') return true;
  return 'children' in node && node.children.some((child) => containsHtml(child as Nodes));
}

function lineStart(text: string, offset: number): number {
  return text.lastIndexOf('\n', offset - 1) + 1;
}

// Blocks of `text` from `from` on; `from` must be the beginning of a line
// where no block is open.
function readBlocks(text: string, from: number): Block[] {
  const tail = text.slice(from);
  const root = readMarkdown(tail);
  return root.children.map((node) => {
    const start = from + lineStart(tail, node.position?.start.offset ?? 0);
    return {
      node,
      start,
      end: from + (node.position?.end.offset ?? tail.length),
      afterBlankLine: followsBlankLine(text, start),
      hasHtml: containsHtml(node),
      isDefinition: node.type === 'definition' || node.type === 'footnoteDefinition',
    };
  });
}

function followsBlankLine(text: string, start: number): boolean {
  if (start === 0) return true;
  const previousLine = text.slice(lineStart(text, start - 1), start - 1);
  return previousLine.trim() === '';
}

// Splits `text` into its top-level blocks. When `text` continues the text
// of `previous` (a reply streaming in), only its end is read again: every
// block before the last two of `previous` was closed by a complete line that
// is still there, and closed blocks never change. (The last line of
// `previous` may have been incomplete, which can change how the block before
// it ended, hence two.) Reading resumes after a blank line, where nothing
// before can change how the rest reads.
export function splitBlocks(text: string, previous?: BlockSplit): BlockSplit {
  if (previous && text.startsWith(previous.text)) {
    let resume = Math.max(0, previous.blocks.length - 2);
    while (resume > 0 && !previous.blocks[resume].afterBlankLine) resume--;
    if (resume > 0) {
      const from = previous.blocks[resume].start;
      return { text, blocks: previous.blocks.slice(0, resume).concat(readBlocks(text, from)) };
    }
  }
  return { text, blocks: readBlocks(text, 0) };
}

export interface Piece {
  // The piece's text: equal texts draw equally.
  source: string;
  // Its Markdown tree when already read in the right context; otherwise the
  // source is read on its own.
  tree?: Root;
}

// The pieces of `text` that can be drawn on their own and give, laid side by
// side (one line break apart), exactly what drawing the whole text gives.
// A piece starts at a block after a blank line and takes the blocks that
// follow it without one. From the first block with raw HTML on, the rest is
// one piece; with any definition the whole text is one piece (and is read
// again as a whole, since a definition changes how earlier blocks read).
export function drawingPieces({ text, blocks }: BlockSplit): Piece[] {
  if (blocks.length === 0 || blocks.some((block) => block.isDefinition)) return [{ source: text }];
  const starts: number[] = [];
  for (const [index, block] of blocks.entries()) {
    if (index === 0 || block.afterBlankLine) starts.push(index);
    if (block.hasHtml) break;
  }
  return starts.map((first, piece) => {
    const isLast = piece === starts.length - 1;
    const last = isLast ? blocks.length - 1 : starts[piece + 1] - 1;
    return {
      source: text.slice(blocks[first].start, isLast ? text.length : blocks[last].end),
      tree: { type: 'root', children: blocks.slice(first, last + 1).map((block) => block.node) },
    };
  });
}

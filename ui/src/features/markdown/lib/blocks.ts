import type { Nodes, Root } from 'mdast';
import remarkGfm from 'remark-gfm';
import remarkParse from 'remark-parse';
import { unified } from 'unified';

// The same reading of Markdown as the renderer's, used only to find where
// the top-level blocks of a text begin and end.
const parser = unified().use(remarkParse).use(remarkGfm).freeze();

export interface Block {
  // Offsets into the text: `start` is the beginning of the block's first line.
  start: number;
  end: number;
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
  const root = parser.parse(tail) as Root;
  return root.children.map((node) => ({
    start: from + lineStart(tail, node.position?.start.offset ?? 0),
    end: from + (node.position?.end.offset ?? tail.length),
    hasHtml: containsHtml(node),
    isDefinition: node.type === 'definition' || node.type === 'footnoteDefinition',
  }));
}

// Splits `text` into its top-level blocks. When `text` continues the text
// of `previous` (a reply streaming in), only the last two blocks of
// `previous` are read again: every earlier block was closed by a complete
// line that is still there, and closed blocks never change. The last line
// of `previous` may have been incomplete, which can change how the block
// before it ended, hence two.
export function splitBlocks(text: string, previous?: BlockSplit): BlockSplit {
  if (previous && previous.blocks.length > 2 && text.startsWith(previous.text)) {
    const kept = previous.blocks.slice(0, -2);
    const from = previous.blocks[previous.blocks.length - 2].start;
    return { text, blocks: kept.concat(readBlocks(text, from)) };
  }
  return { text, blocks: readBlocks(text, 0) };
}

// The pieces of `text` that can be drawn on their own and give, laid side by
// side (one line break apart), exactly what drawing the whole text gives.
// Every block before the first one with raw HTML is its own piece; from that
// block on the rest is one piece; with any definition the text is one piece.
export function drawingPieces({ text, blocks }: BlockSplit): string[] {
  if (blocks.length === 0 || blocks.some((block) => block.isDefinition)) return [text];
  const pieces: string[] = [];
  for (let index = 0; index < blocks.length; index++) {
    const block = blocks[index];
    const isLast = index === blocks.length - 1;
    if (block.hasHtml || isLast) {
      pieces.push(text.slice(block.start));
      break;
    }
    pieces.push(text.slice(block.start, block.end));
  }
  return pieces;
}

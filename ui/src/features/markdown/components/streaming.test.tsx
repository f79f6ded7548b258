import { render, waitFor } from '@testing-library/react';
import { StrictMode } from 'react';
import Markdown from 'react-markdown';
import { describe, expect, test } from 'vitest';
import { filterAddress } from '../lib/addressFilter';
import { drawingPieces, splitBlocks, type Block, type BlockSplit } from '../lib/blocks';
import { rehypePlugins, remarkPlugins } from '../lib/pipeline';
import { richDocument } from '../test/richDocument';
import { markdownComponents } from './elements';
import { MarkdownContent } from './MarkdownContent';

// Texts whose blocks change shape as more text arrives: a line that becomes
// a heading or a setext underline, lazy continuations, list items that
// continue after blank lines, tables that appear with their second row,
// fences that close late.
const shapeShifting = `para
#x
# heading after a paragraph
Title
=====
- item
lazy line

  continued item

- second
    indented continuation
1) numbered
2) again

| h | i |
|---|---|
| 1 | 2 |
after table
> quote
lazy quote
    still lazy

\`\`\`js
const a = 1;

\`\`\`
    code
  - not code?
***
~~~
tilde fence
`;

const withHtml = `Intro *para*.

<details>
<summary>More</summary>

Inside **details**.

</details>

<b>bold
across</b> blocks

<!-- a comment

that spans -->
end`;

const withDefinitions = `See [the docs][docs] and a note[^n].

- list

[docs]: https://example.com
[^n]: The note.

More after the definitions.`;

const documents = { richDocument, shapeShifting, withHtml, withDefinitions };
const colouredBlocks: Record<string, number> = { richDocument: 2, shapeShifting: 1, withHtml: 0, withDefinitions: 0 };

// The reference: react-markdown itself drawing the whole text at once.
function fullDrawing(content: string): string {
  const { container, unmount } = render(
    <div className="markdown-content">
      <Markdown
        remarkPlugins={remarkPlugins}
        rehypePlugins={rehypePlugins}
        urlTransform={filterAddress}
        components={markdownComponents}
      >
        {content}
      </Markdown>
    </div>,
  );
  const html = container.innerHTML;
  unmount();
  return html;
}

function prefixes(text: string, step: number): string[] {
  const out: string[] = [];
  for (let end = 0; end < text.length; end += step) out.push(text.slice(0, end));
  out.push(text);
  return out;
}

// Blocks with their Markdown trees, leaving out where in the read text each
// node was (a tail read counts from its own start). Once a definition is
// there, trees read earlier are not used (the text is read again as a
// whole), so only the block bounds must agree.
function comparable(blocks: Block[]) {
  const withDefinition = blocks.some((block) => block.isDefinition);
  return JSON.parse(
    JSON.stringify(blocks, (key, value) => (key === 'position' || (withDefinition && key === 'node') ? undefined : value)),
  );
}

describe('top-level blocks of a growing text', () => {
  test.each(Object.entries(documents))('%s: reading only the tail gives the blocks of a full reading', (_name, text) => {
    for (const step of [1, 7]) {
      let split: BlockSplit | undefined;
      for (const prefix of prefixes(text, step)) {
        split = splitBlocks(prefix, split);
        expect(comparable(split.blocks), `prefix ${JSON.stringify(prefix)}`).toEqual(comparable(splitBlocks(prefix).blocks));
      }
    }
  }, 300_000);

  test('html and definitions join the pieces', () => {
    const sources = (text: string) => drawingPieces(splitBlocks(text)).map((piece) => piece.source);
    expect(sources('a\n\nb\n\nc')).toEqual(['a', 'b', 'c']);
    expect(sources('a\n\n<div>\n\nb\n\nc')).toEqual(['a', '<div>\n\nb\n\nc']);
    expect(sources('a [x]\n\nb\n\n[x]: /y')).toEqual(['a [x]\n\nb\n\n[x]: /y']);
    expect(drawingPieces(splitBlocks('a [x]\n\n[x]: /y'))[0].tree).toBeUndefined();
    expect(sources('')).toEqual(['']);
    // Only a blank line separates pieces: a line can read differently right after a block.
    expect(sources('    code\n  -\n\npara\n# h\n\nnext')).toEqual(['    code\n  -', 'para\n# h', 'next']);
  });
});

describe('drawing a reply chunk by chunk', () => {
  test.each(Object.entries(documents))(
    '%s: every chunk draws exactly what a full draw of the same text draws',
    async (_name, text) => {
      // Load the grammars first: a drawing made while one loads is uncoloured.
      const warm = render(<MarkdownContent content={text} />);
      const areas = () => Array.from(warm.container.querySelectorAll('.md-code-area'));
      await waitFor(() => expect(areas().filter((area) => area.querySelector('.token'))).toHaveLength(colouredBlocks[_name]));
      warm.unmount();

      // Strict mode, as in the app: every piece is drawn twice from the same tree.
      const { container, rerender } = render(<MarkdownContent content="" />, { wrapper: StrictMode });
      const step = text.length > 1000 ? 3 : 1;
      for (const prefix of prefixes(text, step)) {
        rerender(<MarkdownContent content={prefix} />);
        expect(container.innerHTML, `prefix ${JSON.stringify(prefix)}`).toBe(fullDrawing(prefix));
      }
    },
    300_000,
  );

  test('a text that is replaced rather than extended is drawn afresh', () => {
    const { container, rerender } = render(<MarkdownContent content={'# One\n\ntwo\n\nthree'} />);
    rerender(<MarkdownContent content={'- other\n\nthings'} />);
    expect(container.innerHTML).toBe(fullDrawing('- other\n\nthings'));
  });
});

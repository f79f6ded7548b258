import { render, waitFor } from '@testing-library/react';
import { describe, expect, test } from 'vitest';
import { MarkdownContent } from '../index';

function draw(content: string) {
  const { container } = render(<MarkdownContent content={content} />);
  const root = container.querySelector('.markdown-content');
  if (!root) throw new Error('no .markdown-content container');
  return root as HTMLElement;
}

const marks = (root: HTMLElement, selector: string) =>
  Array.from(root.querySelectorAll(selector)).map((mark) => mark.textContent);

describe('element looks', () => {
  test('headings 1 to 4 carry their mark, 5 and 6 none', () => {
    const root = draw('# One\n## Two\n### Three\n#### Four\n##### Five\n###### Six');
    for (const [tag, mark, text] of [
      ['h1', '📌', 'One'],
      ['h2', '▸', 'Two'],
      ['h3', '●', 'Three'],
      ['h4', '○', 'Four'],
    ]) {
      const heading = root.querySelector(tag)!;
      expect(heading.querySelector('.md-heading-mark')?.textContent).toBe(mark);
      expect(heading.querySelector('.md-heading-mark')?.getAttribute('aria-hidden')).toBe('true');
      expect(heading.lastElementChild?.textContent).toBe(text);
    }
    expect(root.querySelector('h5')?.innerHTML).toBe('Five');
    expect(root.querySelector('h6')?.innerHTML).toBe('Six');
  });

  test('numbered lists show "▹", bulleted lists "•", nested lists their own kind', () => {
    const root = draw('3. first\n4. second\n   - inner\n\n- bullet');
    const [numbered, bulleted] = Array.from(root.children).filter((el) => /^(OL|UL)$/.test(el.tagName));
    expect(numbered.tagName).toBe('OL');
    expect(marks(numbered as HTMLElement, ':scope > li > .md-list-marker')).toEqual(['▹', '▹']);
    expect(marks(numbered as HTMLElement, 'ul .md-list-marker')).toEqual(['•']);
    expect(marks(bulleted as HTMLElement, '.md-list-marker')).toEqual(['•']);
    // The text carries no numbers of its own; the browser's are switched off in CSS.
    expect(numbered.textContent).not.toMatch(/[34]\./);
  });

  test('a quote has the light-bulb mark before its content', () => {
    const root = draw('> wise words');
    const quote = root.querySelector('blockquote')!;
    expect(quote.firstElementChild?.textContent).toBe('💡');
    expect(quote.querySelector('.md-quote-body p')?.textContent).toBe('wise words');
  });

  test('links open in a new window without referrer or opener, followed by "🔗"', () => {
    const root = draw('see [docs](https://example.com/docs) and www.example.org');
    const links = root.querySelectorAll('a');
    expect(Array.from(links, (a) => a.getAttribute('href'))).toEqual(['https://example.com/docs', 'http://www.example.org']);
    for (const link of links) {
      expect(link.getAttribute('target')).toBe('_blank');
      expect(link.getAttribute('rel')).toBe('noreferrer noopener');
      expect(link.nextElementSibling?.textContent).toBe('🔗');
    }
  });

  test('a table sits in a box, a thematic break shows "◆", strike-through and task lists draw', () => {
    const root = draw('| a | b |\n|---|---|\n| 1 | 2 |\n\n***\n\n~~gone~~\n\n- [x] done');
    expect(root.querySelector('.md-table-box > table > thead th')?.textContent).toBe('a');
    expect(root.querySelectorAll('.md-table-box tbody td')).toHaveLength(2);
    expect(root.querySelector('hr')).toBeNull();
    expect(root.querySelector('[role="separator"] .md-rule-mark')?.textContent).toBe('◆');
    expect(root.querySelector('del')?.textContent).toBe('gone');
    expect(root.querySelector('input[type="checkbox"]')).toHaveProperty('checked', true);
  });

  test('footnotes are drawn', () => {
    const root = draw('Claim[^1].\n\n[^1]: The source.');
    expect(root.querySelector('sup a')?.textContent).toBe('1');
    expect(root.querySelector('section[data-footnotes] li')?.textContent).toContain('The source.');
  });

  test('strong is bold, emphasis italic (as elements), inline code has its own look', () => {
    const root = draw('**b** *i* `x<y`');
    expect(root.querySelector('strong')?.textContent).toBe('b');
    expect(root.querySelector('em')?.textContent).toBe('i');
    expect(root.querySelector('code.md-inline-code')?.textContent).toBe('x<y');
  });
});

describe('code blocks', () => {
  test('a known language: head strip with its name and coloured code, final line break dropped', async () => {
    const root = draw('```js\nconst x = 1;\n```');
    const box = root.querySelector('.md-code-box')!;
    expect(box.querySelector('.md-code-head')?.textContent).toBe('▸js');
    await waitFor(() => expect(box.querySelector('.md-code-area .token.keyword')?.textContent).toBe('const'));
    expect(box.querySelector('code')?.textContent).toBe('const x = 1;');
  });

  test('an unknown language: the same box, uncoloured', () => {
    const root = draw('```nosuchlanguage\nlet x = 1\n\n```');
    const box = root.querySelector('.md-code-box')!;
    expect(box.querySelector('.md-code-language')?.textContent).toBe('nosuchlanguage');
    expect(box.querySelector('pre.md-code-area code')?.textContent).toBe('let x = 1\n');
    expect(box.querySelector('.token')).toBeNull();
  });

  test('"c++" names c', async () => {
    const root = draw('```c++\nint main() { return 0; }\n```');
    expect(root.querySelector('.md-code-language')?.textContent).toBe('c');
    await waitFor(() => expect(root.querySelector('.token.keyword')?.textContent).toBe('int'));
  });

  test.each([
    ['a plain fence', '```\nplain text\n```', 'plain text'],
    ['an indented block', 'para\n\n    indented\n    block\n', 'indented\nblock'],
  ])('%s gets the inline code look', (_name, source, code) => {
    const root = draw(source);
    expect(root.querySelector('.md-code-box')).toBeNull();
    expect(root.querySelector('pre.md-plain-code > code.md-inline-code')?.textContent).toBe(code);
  });

  test('an unclosed fence runs to the end of the text as code', async () => {
    const root = draw('Intro\n\n```python\ndef f():\n    return 1\n\n# still code\n- not a list');
    const code = root.querySelector('.md-code-box code')!;
    await waitFor(() => expect(code.querySelector('.token.keyword')).not.toBeNull());
    expect(code.textContent).toBe('def f():\n    return 1\n\n# still code\n- not a list');
    expect(root.querySelector('ul')).toBeNull();
    expect(root.querySelector('h1')).toBeNull();
  });
});

describe('HTML in the text', () => {
  test('allowed markup draws', () => {
    const root = draw('<b>bold</b> and <details><summary>More</summary>hidden</details>');
    expect(root.querySelector('b')?.textContent).toBe('bold');
    expect(root.querySelector('details summary')?.textContent).toBe('More');
  });

  test.each([
    ['a script element', '<script>window.__ran = 1</script>text', 'script'],
    ['a style element', '<style>body{display:none}</style>text', 'style'],
    ['an iframe', '<iframe src="https://example.com"></iframe>text', 'iframe'],
    ['an object', '<object data="x.swf"></object>text', 'object'],
    ['a form', '<form action="https://example.com"><input name="q"></form>text', 'form'],
    ['a meta refresh', '<meta http-equiv="refresh" content="0;url=https://example.com">text', 'meta'],
    ['a base element', '<base href="https://example.com/">text', 'base'],
    ['an svg', '<svg><script>window.__ran = 1</script></svg>text', 'svg'],
  ])('%s is not drawn', (_name, source, tag) => {
    const root = draw(source);
    expect(root.querySelector(tag)).toBeNull();
    expect(root.textContent).not.toContain('window.__ran');
    expect(root.textContent).not.toContain('display:none');
    expect(root.textContent).toContain('text');
  });

  test('event-handler and style attributes are dropped, ids cannot shadow page globals', () => {
    const root = draw('<img src="x.png" onerror="window.__ran = 1" style="position:fixed"> <b id="quillo" onclick="x()">b</b>');
    const img = root.querySelector('img')!;
    expect(img.getAttribute('src')).toBe('x.png');
    expect(img.hasAttribute('onerror')).toBe(false);
    expect(img.hasAttribute('style')).toBe(false);
    expect(root.querySelector('b')?.hasAttribute('onclick')).toBe(false);
    expect(root.querySelector('b')?.id).toBe('user-content-quillo');
  });

  test.each([
    ['[x](javascript:alert(1))', 'a', 'href'],
    ['[x](JAVASCRIPT:alert(1))', 'a', 'href'],
    ['[x](jav&#x61;script:alert(1))', 'a', 'href'],
    ['<a href="java&#x09;script:alert(1)">x</a>', 'a', 'href'],
    ['<a href=" javascript:alert(1)">x</a>', 'a', 'href'],
    ['<a href="vbscript:x">x</a>', 'a', 'href'],
    ['![i](data:image/png;base64,AAAA)', 'img', 'src'],
    ['<img src="javascript:alert(1)">', 'img', 'src'],
    ['[x](tel:123)', 'a', 'href'],
  ])('%s gets an empty address', (source, tag, attribute) => {
    const root = draw(source);
    expect(root.querySelector(tag)?.getAttribute(attribute)).toBe('');
  });
});

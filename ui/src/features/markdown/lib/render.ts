import type { Nodes as HastNodes, Root as HastRoot } from 'hast';
import { toJsxRuntime, type Components as JsxComponents } from 'hast-util-to-jsx-runtime';
import { urlAttributes } from 'html-url-attributes';
import type { Root as MdastRoot } from 'mdast';
import type { ReactElement } from 'react';
import { Fragment, jsx, jsxs } from 'react/jsx-runtime';
import type { Components } from 'react-markdown';
import remarkRehype from 'remark-rehype';
import remarkParse from 'remark-parse';
import { unified } from 'unified';
import { visit } from 'unist-util-visit';
import { filterAddress } from './addressFilter';
import { rehypePlugins, remarkPlugins } from './pipeline';

// react-markdown's pipeline, built once instead of at every draw, and able to
// start from an already read Markdown tree (the block splitter's), so that a
// streamed reply's text is read once per chunk, not twice. Same plugins,
// same options, same last step: raw HTML left over becomes text, every
// address attribute goes through `filterAddress`.
const processor = unified()
  .use(remarkParse)
  .use(remarkPlugins)
  .use(remarkRehype, { allowDangerousHtml: true })
  .use(rehypePlugins)
  .freeze();

export function readMarkdown(source: string): MdastRoot {
  return processor.parse(source) as MdastRoot;
}

export function drawMarkdown(tree: MdastRoot, components: Components): ReactElement {
  const hast = processor.runSync(tree) as HastRoot;
  visit(hast, (node: HastNodes, index, parent) => {
    if (node.type === 'raw' && parent && typeof index === 'number') {
      parent.children[index] = { type: 'text', value: node.value };
      return index;
    }
    if (node.type === 'element') {
      for (const [property, tags] of Object.entries(urlAttributes)) {
        if (Object.hasOwn(node.properties, property) && (tags === null || tags.includes(node.tagName))) {
          node.properties[property] = filterAddress(String(node.properties[property] || ''));
        }
      }
    }
    return undefined;
  });
  return toJsxRuntime(hast, {
    Fragment,
    // react-markdown's component types, which allow any React node as a
    // result, are what react-markdown hands to this same function.
    components: components as Partial<JsxComponents>,
    ignoreInvalidStyle: true,
    jsx,
    jsxs,
    passKeys: true,
    passNode: true,
  });
}

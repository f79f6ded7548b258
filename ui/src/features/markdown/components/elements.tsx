import { createContext, useContext, type ComponentProps, type ReactNode } from 'react';
import type { Element, ElementContent } from 'hast';
import type { Components, ExtraProps } from 'react-markdown';
import { dropFinalLineBreak, languageFromClassName } from '../lib/codeLanguage';
import { CodeBox, PlainCodeBlock } from './CodeBlock';

type ListKind = 'numbered' | 'bulleted';
const ListKindContext = createContext<ListKind>('bulleted');

const listMarkers: Record<ListKind, string> = { numbered: '▹', bulleted: '•' };

function Mark({ className, children }: { className: string; children: ReactNode }) {
  return (
    <span className={className} aria-hidden="true">
      {children}
    </span>
  );
}

function headingWithMark(Tag: 'h1' | 'h2' | 'h3' | 'h4', mark: string) {
  return function MarkedHeading({ node: _node, children, ...rest }: ComponentProps<typeof Tag> & ExtraProps) {
    return (
      <Tag {...rest}>
        <Mark className="md-heading-mark">{mark}</Mark>
        <span>{children}</span>
      </Tag>
    );
  };
}

function textOf(nodes: ElementContent[]): string {
  return nodes.map((node) => (node.type === 'text' ? node.value : node.type === 'element' ? textOf(node.children) : '')).join('');
}

function codeChild(pre: Element | undefined): Element | undefined {
  const first = pre?.children.find((child) => child.type === 'element' || (child.type === 'text' && child.value.trim() !== ''));
  return first?.type === 'element' && first.tagName === 'code' ? first : undefined;
}

export const markdownComponents: Components = {
  h1: headingWithMark('h1', '📌'),
  h2: headingWithMark('h2', '▸'),
  h3: headingWithMark('h3', '●'),
  h4: headingWithMark('h4', '○'),

  ol({ node: _node, ...rest }) {
    return (
      <ListKindContext.Provider value="numbered">
        <ol {...rest} />
      </ListKindContext.Provider>
    );
  },
  ul({ node: _node, ...rest }) {
    return (
      <ListKindContext.Provider value="bulleted">
        <ul {...rest} />
      </ListKindContext.Provider>
    );
  },
  li: function ListItem({ node: _node, children, ...rest }) {
    const kind = useContext(ListKindContext);
    // A task item's checkbox is its marker.
    const task = typeof rest.className === 'string' && rest.className.includes('task-list-item');
    return (
      <li {...rest}>
        {!task && <Mark className="md-list-marker">{listMarkers[kind]}</Mark>}
        <div className="md-list-body">{children}</div>
      </li>
    );
  },

  blockquote({ node: _node, children, ...rest }) {
    return (
      <blockquote {...rest}>
        <Mark className="md-quote-mark">💡</Mark>
        <div className="md-quote-body">{children}</div>
      </blockquote>
    );
  },

  // Every address was already filtered; a new-window target is what makes
  // the shell hand the link to the default browser.
  a({ node: _node, children, ...rest }) {
    return (
      <>
        <a {...rest} target="_blank" rel="noreferrer noopener">
          {children}
        </a>
        <Mark className="md-link-mark">🔗</Mark>
      </>
    );
  },

  table({ node: _node, ...rest }) {
    return (
      <div className="md-table-box">
        <table {...rest} />
      </div>
    );
  },

  hr() {
    return (
      <div className="md-rule" role="separator">
        <span className="md-rule-line" />
        <Mark className="md-rule-mark">◆</Mark>
        <span className="md-rule-line" />
      </div>
    );
  },

  pre({ node, children, ...rest }) {
    const code = codeChild(node);
    if (!code) return <pre {...rest}>{children}</pre>;
    const text = dropFinalLineBreak(textOf(code.children));
    const language = languageFromClassName(code.properties.className);
    return language ? <CodeBox language={language} code={text} /> : <PlainCodeBlock code={text} />;
  },

  // Only inline code reaches here: code inside <pre> is drawn by `pre`.
  code({ node: _node, className: _className, ...rest }) {
    return <code {...rest} className="md-inline-code" />;
  },
};

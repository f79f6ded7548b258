/// <reference types="react-syntax-highlighter" />
import PrismAsyncLight from 'react-syntax-highlighter/dist/esm/prism-async-light';
import { CopyButton } from '../../../components/ui/CopyButton';
import { resolveGrammar } from '../highlighter/resolveGrammar';

// A fenced block that names a language: a framed box with a head strip
// showing the name, then the code, coloured when the highlighter knows the
// language. The highlighter core and each grammar load on first use. The
// head's copy button copies the code exactly as written (not the head).
export function CodeBox({ language, code }: { language: string; code: string }) {
  const grammar = resolveGrammar(language);
  return (
    <div className="md-code-box">
      <div className="md-code-head">
        <span className="md-code-head-mark" aria-hidden="true">
          ▸
        </span>
        <span className="md-code-language">{language}</span>
        <CopyButton text={() => code} label="Copy code" className="md-code-copy" testId="copy-code" cssGlyph />
      </div>
      {grammar ? (
        <PrismAsyncLight
          language={grammar}
          useInlineStyles={false}
          className="md-code-area"
          codeTagProps={{ className: 'md-code-text' }}
        >
          {code}
        </PrismAsyncLight>
      ) : (
        <pre className="md-code-area">
          <code className="md-code-text">{code}</code>
        </pre>
      )}
    </div>
  );
}

// A block without a language keeps the inline code look, with the copy
// button at its top right.
export function PlainCodeBlock({ code }: { code: string }) {
  return (
    <div className="md-plain-wrap">
      <pre className="md-plain-code">
        <code className="md-inline-code">{code}</code>
      </pre>
      <CopyButton text={() => code} label="Copy code" className="md-code-copy md-plain-copy" testId="copy-code" cssGlyph />
    </div>
  );
}

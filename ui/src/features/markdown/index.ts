// Temporary stand-in until the Markdown renderer lands: draws the text as it is.
export { MarkdownContent } from './MarkdownContent';

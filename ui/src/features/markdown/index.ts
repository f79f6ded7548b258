export { MarkdownContent } from './components/MarkdownContent';

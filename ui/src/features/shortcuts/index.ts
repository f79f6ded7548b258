export { ShortcutSheet } from './components/ShortcutSheet';
export { useShortcuts } from './state/use-shortcuts';

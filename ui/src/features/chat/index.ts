export { MessageList } from './components/MessageList';
export { Composer } from './components/Composer';

export { ConversationSwitcher } from './components/ConversationSwitcher';
export {
  CREATE_FAILED,
  DELETE_FAILED,
  NEW_CONVERSATION_TITLE,
  conversationTitle,
  createConversationStore,
  useConversationList,
  type ConversationStore,
} from './state/conversation-store';
export { DELETE_CONFIRMATION, LOAD_FAILED, createNavigation, type Navigation } from './state/navigation';

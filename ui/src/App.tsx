import { useEffect, useState } from 'react';
import { ChatScreenProvider, createChatScreen, type ChatScreen } from './app/chat-screen';
import { ChatScreenLayout } from './app/ChatScreenLayout';
import { loadPreferences } from './features/settings/state/preferences';

export { DELETE_CONFIRMATION, LOAD_FAILED } from './features/conversations';

/** The page: the chat screen shows as soon as it has loaded; nothing comes before it. */
export default function App({ chatScreen }: { chatScreen?: ChatScreen } = {}) {
  const [value] = useState(() => chatScreen ?? createChatScreen());

  // The screen lives as long as the page, so nothing is torn down on unmount
  // (StrictMode's trial unmount would otherwise cut its subscriptions).
  useEffect(() => {
    void value.navigation.start();
    void loadPreferences(value.screen);
  }, [value]);

  return (
    <ChatScreenProvider value={value}>
      <ChatScreenLayout />
    </ChatScreenProvider>
  );
}

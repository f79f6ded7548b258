import { createContext, useContext, type ReactNode } from 'react';
import { useStoreValue } from '../lib/store';
import {
  createConversationStore,
  type ConversationStore,
} from '../features/conversations/state/conversation-store';
import { createNavigation, type Navigation } from '../features/conversations/state/navigation';
import { createSearchPalette, type SearchPalette } from '../features/search/state/search-palette';
import { createRecalls, type RecallsController } from '../features/recalls/state/recalls';
import { createThemeController, type ThemeController } from '../features/appearance/state/theme';
import { createNotices, type Notices } from './notices';
import { createScreenStore, type ScreenState, type ScreenStore, type SettingsTab } from './screen-state';

/**
 * Everything the chat screen's features share: the view state, the
 * conversation list, the notices and navigation. Made once per page; each
 * feature reads the slices it needs and adds its own controllers on top.
 */
export interface ChatScreen {
  screen: ScreenStore;
  conversations: ConversationStore;
  notices: Notices;
  navigation: Navigation;
  search: SearchPalette;
  /** What each reply of the shown conversation recalled. */
  recalls: RecallsController;
  /** The page's look (Settings → Appearance, the desktop's colour scheme). */
  theme: ThemeController;
  openSettings(tab: SettingsTab): void;
  dispose(): void;
}

export function createChatScreen(
  options: { confirm?: (text: string, title: string) => boolean | Promise<boolean> } = {},
): ChatScreen {
  const screen = createScreenStore();
  const conversations = createConversationStore();
  const notices = createNotices(screen);
  const navigation = createNavigation({ screen, conversations, notices, confirm: options.confirm });
  const search = createSearchPalette({ screen, navigation });
  const recalls = createRecalls({ screen, choose: (id) => navigation.choose(id) });
  const stopRecalls = recalls.start();
  const theme = createThemeController();
  const stopTheme = theme.start();
  return {
    screen,
    conversations,
    notices,
    navigation,
    search,
    recalls,
    theme,
    openSettings(tab) {
      screen.set({ settingsInitialTab: tab, settingsOpen: true });
    },
    dispose() {
      navigation.dispose();
      notices.dispose();
      search.dispose();
      stopRecalls();
      stopTheme();
    },
  };
}

const ChatScreenContext = createContext<ChatScreen | null>(null);

export function ChatScreenProvider({ value, children }: { value: ChatScreen; children: ReactNode }) {
  return <ChatScreenContext.Provider value={value}>{children}</ChatScreenContext.Provider>;
}

export function useChatScreen(): ChatScreen {
  const value = useContext(ChatScreenContext);
  if (!value) throw new Error('useChatScreen needs a ChatScreenProvider');
  return value;
}

/** A slice of the view state; the component re-renders only when the slice changes. */
export function useScreen<S>(select: (state: ScreenState) => S): S {
  return useStoreValue(useChatScreen().screen, select);
}

import { useState } from 'react';
import { Group, Panel, Separator } from 'react-resizable-panels';
import { Header } from '../components/layout/Header';
import { NoticeToasts } from '../components/ui/notices';
import { Composer, MessageList } from '../features/chat';
import { DeleteConversationDialog } from '../features/conversations/components/DeleteConversationDialog';
import { MemoryBar, MemoryPane } from '../features/memory';
import { PromptViewer } from '../features/recalls';
import { ConversationInstructionsDialog } from '../features/instructions';
import { SearchPalette } from '../features/search';
import { ShortcutSheet, useShortcuts } from '../features/shortcuts';
import { SettingsDialog, UsageDialog } from '../features/settings';
import { SupportButton, SupportDialog } from '../features/support';
import { savePaneSplit, storedPaneSplit } from '../lib/bridge';
import { useChatScreen, useScreen } from './chat-screen';

/** The chat pane's share at the first start; later starts take the one the user left. */
const USUAL_CHAT_SHARE = 60;

/**
 * The one screen: the chat pane and the memory pane side by side (60/40 at
 * the first start; the window remembers where the user leaves the split),
 * the floating support button, the dialogs and the notices, in that
 * stacking order.
 */
export function ChatScreenLayout() {
  const chat = useChatScreen();
  const { screen } = chat;
  useShortcuts(chat);
  const [chatShare] = useState(() => storedPaneSplit() ?? USUAL_CHAT_SHARE);
  const supportOpen = useScreen((s) => s.supportOpen);
  const errorMessage = useScreen((s) => s.errorMessage);
  const successMessage = useScreen((s) => s.successMessage);
  // The banner lies in the composer; while a dialog covers it, the error shows as a toast instead.
  const bannerCovered = useScreen((s) => s.settingsOpen || s.usageOpen || s.supportOpen || s.shortcutsOpen || s.deleteRequest !== null);

  return (
    <div className="h-screen w-screen overflow-hidden bg-panel text-ink">
      <Group
        orientation="horizontal"
        className="h-full w-full"
        onLayoutChanged={(layout, meta) => {
          if (meta.isUserInteraction && typeof layout.chat === 'number') {
            savePaneSplit(layout.chat).catch((failure) => console.error('Failed to keep the split:', failure));
          }
        }}
      >
        <Panel id="chat" defaultSize={`${chatShare}%`} minSize="30%" maxSize="80%">
          <div className="flex h-full min-w-0 flex-col overflow-hidden border-r border-line bg-panel">
            <Header />
            <MessageList />
            <MemoryBar />
            <Composer />
          </div>
        </Panel>
        <Separator
          id="chat-memory-handle"
          className="w-1 cursor-col-resize bg-line outline-none transition-colors hover:bg-brand focus-visible:bg-brand data-[separator=active]:bg-brand data-[separator=focus]:bg-brand data-[separator=hover]:bg-brand"
        />
        <Panel id="memory" defaultSize={`${100 - chatShare}%`} minSize="20%" maxSize="70%">
          <MemoryPane />
        </Panel>
      </Group>

      <SupportButton open={supportOpen} onClick={() => screen.set({ supportOpen: true })} />
      <SettingsDialog />
      <UsageDialog />
      <SearchPalette />
      <PromptViewer />
      <ConversationInstructionsDialog />
      <SupportDialog open={supportOpen} onClose={() => screen.set({ supportOpen: false })} />
      <DeleteConversationDialog />
      <ShortcutSheet />
      <NoticeToasts
        error={bannerCovered ? errorMessage : null}
        success={successMessage}
        onDismissError={() => screen.set({ errorMessage: null })}
      />
    </div>
  );
}

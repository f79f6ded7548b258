import { useCallback, useEffect, useRef, useState } from 'react';
import { Group, Panel, Separator } from 'react-resizable-panels';
import { Header } from './components/Header';
import { MemoryPane } from './components/MemoryPane';
import { MessageList } from './components/MessageList';
import { ErrorBanner, NoticeToasts } from './components/Notices';
import { SupportButton } from './components/SupportButton';
import {
  CREATE_FAILED,
  DELETE_FAILED,
  NEW_CONVERSATION_TITLE,
  conversationTitle,
  useConversations,
} from './state/conversations';
import { loadConversationMessages, type ChatMessage } from './state/messages';
import { useTimedNotice } from './state/notices';

export const LOAD_FAILED = 'Failed to load conversation';
export const DELETE_CONFIRMATION = 'Delete this conversation? This cannot be undone.';

export type SettingsTab = 'api-keys' | 'preferences';

export default function App() {
  const { conversations, loadConversations, createConversation, deleteConversation } = useConversations();

  const [currentConversationId, setCurrentConversationId] = useState<string | null>(null);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [errorMessage, setErrorMessage] = useState<string | null>(null);
  const success = useTimedNotice();
  const [conversationMenuOpen, setConversationMenuOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsInitialTab, setSettingsInitialTab] = useState<SettingsTab>('api-keys');
  const [usageOpen, setUsageOpen] = useState(false);
  const [supportOpen, setSupportOpen] = useState(false);

  // Async results check these to find out whether they still belong to what is shown.
  const currentIdRef = useRef<string | null>(null);
  const loadSeqRef = useRef(0);

  const selectConversation = useCallback((id: string | null) => {
    currentIdRef.current = id;
    setCurrentConversationId(id);
  }, []);

  const loadConversation = useCallback(async (id: string) => {
    const seq = ++loadSeqRef.current;
    const stillShown = () => seq === loadSeqRef.current && currentIdRef.current === id;
    try {
      const loaded = await loadConversationMessages(id);
      if (stillShown()) setMessages(loaded);
    } catch (failure) {
      console.error('Failed to load messages:', failure);
      if (stillShown()) setErrorMessage(LOAD_FAILED);
    }
  }, []);

  useEffect(() => {
    void loadConversations();
  }, [loadConversations]);

  // With nothing current, the most recently updated conversation becomes current.
  useEffect(() => {
    if (currentConversationId === null && conversations.length > 0) {
      selectConversation(conversations[0].id);
    }
  }, [currentConversationId, conversations, selectConversation]);

  useEffect(() => {
    if (currentConversationId !== null) void loadConversation(currentConversationId);
  }, [currentConversationId, loadConversation]);

  const chooseConversation = useCallback(
    (id: string) => {
      setConversationMenuOpen(false);
      if (id === currentIdRef.current) return;
      selectConversation(id);
      setMessages([]);
    },
    [selectConversation],
  );

  const startNewConversation = useCallback(async () => {
    setConversationMenuOpen(false);
    try {
      const created = await createConversation(NEW_CONVERSATION_TITLE);
      selectConversation(created.id);
      setMessages([]);
      setErrorMessage(null);
    } catch (failure) {
      console.error('Failed to create conversation:', failure);
      setErrorMessage(CREATE_FAILED);
    }
  }, [createConversation, selectConversation]);

  const removeConversation = useCallback(
    async (id: string) => {
      if (!window.confirm(DELETE_CONFIRMATION)) return;
      try {
        await deleteConversation(id);
      } catch (failure) {
        console.error('Failed to delete conversation:', failure);
        setErrorMessage(DELETE_FAILED);
        return;
      }
      if (currentIdRef.current === id) {
        // The first remaining conversation (if any) is picked up by the effect above.
        selectConversation(null);
        setMessages([]);
      }
    },
    [deleteConversation, selectConversation],
  );

  const openSettings = (tab: SettingsTab) => {
    setSettingsInitialTab(tab);
    setSettingsOpen(true);
  };

  return (
    <div className="h-screen w-screen overflow-hidden bg-white text-ink">
      <Group orientation="horizontal" className="h-full w-full">
        <Panel id="chat" defaultSize="60%" minSize="30%" maxSize="80%">
          <div className="flex h-full flex-col border-r border-line bg-white">
            <Header
              title={conversationTitle(conversations, currentConversationId)}
              conversations={conversations}
              currentId={currentConversationId}
              menuOpen={conversationMenuOpen}
              onToggleMenu={() => setConversationMenuOpen((open) => !open)}
              onCloseMenu={() => setConversationMenuOpen(false)}
              onChoose={chooseConversation}
              onNew={() => void startNewConversation()}
              onDelete={(id) => void removeConversation(id)}
              usageOpen={usageOpen}
              apiKeysOpen={settingsOpen && settingsInitialTab === 'api-keys'}
              preferencesOpen={settingsOpen && settingsInitialTab === 'preferences'}
              onUsage={() => setUsageOpen(true)}
              onApiKeys={() => openSettings('api-keys')}
              onSettings={() => openSettings('preferences')}
            />
            <MessageList messages={messages} />
            <div className="shrink-0 border-t border-line bg-surface p-3" data-testid="composer">
              {errorMessage !== null && (
                <ErrorBanner message={errorMessage} onDismiss={() => setErrorMessage(null)} />
              )}
            </div>
          </div>
        </Panel>
        <Separator
          id="chat-memory-handle"
          className="w-1 bg-line outline-none transition-colors hover:bg-brand data-[separator=active]:bg-brand data-[separator=focus]:bg-brand data-[separator=hover]:bg-brand"
        />
        <Panel id="memory" defaultSize="40%" minSize="20%" maxSize="70%">
          <MemoryPane />
        </Panel>
      </Group>

      <SupportButton open={supportOpen} onClick={() => setSupportOpen(true)} />
      <NoticeToasts error={errorMessage} success={success.message} />
    </div>
  );
}

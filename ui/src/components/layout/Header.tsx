import { DollarSign, KeyRound, Search, Settings } from 'lucide-react';
import type { ReactNode } from 'react';
import { useChatScreen, useScreen } from '../../app/chat-screen';
import { ConversationSwitcher } from '../../features/conversations/components/ConversationSwitcher';
import { cn } from '../../lib/utils';

/**
 * The chat pane's head: the conversation switcher on the left, the dialog
 * buttons on the right. When the pane is narrow (a container query in
 * index.css) the buttons drop their words and keep them as tooltips and
 * accessible names, and the title pill shrinks.
 */
export function Header() {
  const { screen, openSettings, search } = useChatScreen();
  const searchOpen = useScreen((s) => s.searchOpen);
  const usageOpen = useScreen((s) => s.usageOpen);
  const settingsOpen = useScreen((s) => s.settingsOpen);
  const tab = useScreen((s) => s.settingsInitialTab);

  return (
    <header className="app-header flex h-16 shrink-0 items-center justify-between gap-4 overflow-hidden border-b border-line bg-panel px-6">
      <ConversationSwitcher />
      <div className="flex shrink-0 items-center gap-2">
        <button
          type="button"
          aria-label="Search"
          title="Search conversations and memories (Ctrl+K)"
          aria-haspopup="dialog"
          aria-expanded={searchOpen}
          onClick={search.open}
          data-testid="search-button"
          className="flex h-9 w-9 items-center justify-center rounded-full border border-line bg-panel text-subtle transition-colors hover:bg-surface hover:text-ink focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-1"
        >
          <Search aria-hidden="true" className="h-4 w-4" />
        </button>
        <HeaderButton
          label="Usage"
          tooltip="View API Usage"
          icon={<DollarSign aria-hidden="true" className="h-4 w-4 text-brand" />}
          expanded={usageOpen}
          onClick={() => screen.set({ usageOpen: true })}
          className="border border-line bg-panel text-ink hover:bg-surface"
        />
        <HeaderButton
          label="API Keys"
          tooltip="Configure API Keys"
          icon={<KeyRound aria-hidden="true" className="h-4 w-4" />}
          expanded={settingsOpen && tab === 'api-keys'}
          onClick={() => openSettings('api-keys')}
          className="bg-brand text-on-brand shadow-md hover:bg-brand-dark"
        />
        <HeaderButton
          label="Settings"
          tooltip="Settings"
          icon={<Settings aria-hidden="true" className="h-4 w-4 text-subtle" />}
          expanded={settingsOpen && tab !== 'api-keys'}
          onClick={() => openSettings('preferences')}
          className="border border-line bg-panel text-ink hover:bg-surface"
        />
      </div>
    </header>
  );
}

interface HeaderButtonProps {
  label: string;
  tooltip: string;
  icon: ReactNode;
  expanded: boolean;
  onClick: () => void;
  className: string;
}

function HeaderButton({ label, tooltip, icon, expanded, onClick, className }: HeaderButtonProps) {
  return (
    <button
      type="button"
      title={tooltip}
      aria-label={label}
      aria-haspopup="dialog"
      aria-expanded={expanded}
      onClick={onClick}
      className={cn(
        'header-button flex shrink-0 items-center gap-2 rounded-full px-4 py-2 text-sm font-medium transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-1',
        className,
      )}
    >
      {icon}
      <span className="header-button-label whitespace-nowrap">{label}</span>
    </button>
  );
}

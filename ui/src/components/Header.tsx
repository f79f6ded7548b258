import { ChevronDown, DollarSign, KeyRound, Settings } from 'lucide-react';
import type { ReactNode } from 'react';
import type { Conversation } from '../lib/bridge';
import { ConversationMenu } from './ConversationMenu';

interface HeaderProps {
  title: string;
  conversations: Conversation[];
  currentId: string | null;
  menuOpen: boolean;
  onToggleMenu: () => void;
  onCloseMenu: () => void;
  onChoose: (id: string) => void;
  onNew: () => void;
  onDelete: (id: string) => void;
  usageOpen: boolean;
  apiKeysOpen: boolean;
  preferencesOpen: boolean;
  onUsage: () => void;
  onApiKeys: () => void;
  onSettings: () => void;
}

export function Header(props: HeaderProps) {
  return (
    <header className="flex h-16 shrink-0 items-center justify-between border-b border-line bg-white px-6">
      <div className="relative">
        <button
          type="button"
          aria-haspopup="dialog"
          aria-expanded={props.menuOpen}
          onClick={props.onToggleMenu}
          className="flex items-center gap-2 rounded-full border border-line bg-surface px-4 py-1.5 shadow-sm transition-colors hover:border-brand/30 hover:bg-line"
        >
          <span className="max-w-[200px] truncate text-sm font-medium text-ink" data-testid="conversation-title">
            {props.title}
          </span>
          <ChevronDown
            aria-hidden="true"
            className={`h-4 w-4 text-subtle transition-transform ${props.menuOpen ? 'rotate-180' : ''}`}
          />
        </button>
        {props.menuOpen && (
          <ConversationMenu
            conversations={props.conversations}
            currentId={props.currentId}
            onChoose={props.onChoose}
            onNew={props.onNew}
            onDelete={props.onDelete}
            onClose={props.onCloseMenu}
          />
        )}
      </div>

      <div className="flex items-center gap-2">
        <HeaderButton
          label="Usage"
          tooltip="View API Usage"
          icon={<DollarSign aria-hidden="true" className="h-4 w-4 text-brand" />}
          expanded={props.usageOpen}
          onClick={props.onUsage}
          className="border border-line bg-white text-ink hover:bg-surface"
        />
        <HeaderButton
          label="API Keys"
          tooltip="Configure API Keys"
          icon={<KeyRound aria-hidden="true" className="h-4 w-4" />}
          expanded={props.apiKeysOpen}
          onClick={props.onApiKeys}
          className="bg-brand text-white shadow-md hover:bg-brand-dark"
        />
        <HeaderButton
          label="Settings"
          tooltip="Settings"
          icon={<Settings aria-hidden="true" className="h-4 w-4 text-subtle" />}
          expanded={props.preferencesOpen}
          onClick={props.onSettings}
          className="border border-line bg-white text-ink hover:bg-surface"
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
      aria-haspopup="dialog"
      aria-expanded={expanded}
      onClick={onClick}
      className={`flex items-center gap-2 rounded-full px-4 py-2 text-sm font-medium transition-colors ${className}`}
    >
      {icon}
      {label}
    </button>
  );
}

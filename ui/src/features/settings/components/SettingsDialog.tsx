import { Database, Info, KeyRound, Settings, type LucideIcon } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useChatScreen, useScreen } from '../../../app/chat-screen';
import type { SettingsTab } from '../../../app/screen-state';
import { Dialog } from '../../../components/ui/dialog';
import { useStoreValue } from '../../../lib/store';
import { cn } from '../../../lib/utils';
import { SupportDialog } from '../../support';
import { createSettingsController, type SettingsController } from '../state/settings-controller';
import { AboutTab } from './AboutTab';
import { ApiKeysTab } from './ApiKeysTab';
import { DataTab } from './DataTab';
import { PreferencesTab } from './PreferencesTab';

const TABS: { id: SettingsTab; label: string; icon: LucideIcon }[] = [
  { id: 'api-keys', label: 'API Keys', icon: KeyRound },
  { id: 'preferences', label: 'Preferences', icon: Settings },
  { id: 'data', label: 'Data', icon: Database },
  { id: 'about', label: 'About', icon: Info },
];

/**
 * The settings dialog. Opened on "api-keys" it is a bare key dialog;
 * opened on any other tab it has the tab list. Its state (the tab, the
 * default model, the Data tab's results) outlives closing; the keys are
 * reloaded at every opening.
 */
export function SettingsDialog() {
  const chatScreen = useChatScreen();
  const [controller] = useState(() => createSettingsController(chatScreen));
  const open = useScreen((s) => s.settingsOpen);
  const initialTab = useScreen((s) => s.settingsInitialTab);
  const supportOpen = useStoreValue(controller.state, (s) => s.supportOpen);

  useEffect(() => {
    if (open) void controller.opened(initialTab);
  }, [controller, open, initialTab]);

  return (
    <>
      <Dialog
        open={open}
        onClose={controller.close}
        title="Settings"
        blur
        bare
        className="max-h-[90vh] min-h-[min(26rem,90vh)] max-w-3xl rounded-lg"
      >
        <SettingsPanel controller={controller} withTabList={initialTab !== 'api-keys'} />
      </Dialog>
      {/* The dialog's own support dialog: it exists only while the settings dialog is open. */}
      {open && <SupportDialog open={supportOpen} onClose={controller.closeSupport} nested />}
    </>
  );
}

function SettingsPanel({ controller, withTabList }: { controller: SettingsController; withTabList: boolean }) {
  const tab = useStoreValue(controller.state, (s) => s.tab);
  const saving = useStoreValue(controller.state, (s) => s.saving);
  const panelId = 'settings-tab-panel';

  return (
    <div className="flex min-h-0 flex-1">
      {withTabList && (
        <nav className="flex w-48 shrink-0 flex-col border-r border-line bg-surface">
          <div className="border-b border-line p-4 text-sm font-medium text-ink">Settings</div>
          <div role="tablist" aria-orientation="vertical" aria-label="Settings" className="flex flex-col gap-1 p-2">
            {TABS.map(({ id, label, icon: Icon }) => (
              <button
                key={id}
                type="button"
                role="tab"
                id={`settings-tab-${id}`}
                aria-selected={tab === id}
                aria-controls={panelId}
                onClick={() => controller.showTab(id)}
                className={cn(
                  'flex items-center gap-3 rounded-lg px-3 py-2 text-left text-xs transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring',
                  tab === id ? 'bg-panel text-ink shadow-sm' : 'text-subtle hover:bg-panel hover:text-ink',
                )}
              >
                <Icon aria-hidden="true" className="h-3.5 w-3.5" />
                {label}
              </button>
            ))}
          </div>
        </nav>
      )}
      <div className="flex min-w-0 flex-1 flex-col">
        <div
          id={panelId}
          role={withTabList ? 'tabpanel' : undefined}
          aria-labelledby={withTabList ? `settings-tab-${tab}` : undefined}
          className="min-h-0 flex-1 overflow-y-auto p-6"
        >
          {tab === 'api-keys' && <ApiKeysTab controller={controller} />}
          {tab === 'preferences' && <PreferencesTab controller={controller} />}
          {tab === 'data' && <DataTab controller={controller} />}
          {tab === 'about' && <AboutTab controller={controller} />}
        </div>
        <div className="flex shrink-0 gap-3 border-t border-line bg-surface px-6 py-4">
          <button
            type="button"
            onClick={controller.close}
            className="h-9 flex-1 rounded-lg border border-line bg-panel text-xs text-subtle transition-colors hover:bg-surface focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
          >
            Close
          </button>
          {tab === 'api-keys' && (
            <button
              type="button"
              onClick={() => void controller.saveKeys()}
              disabled={saving}
              className="h-9 flex-1 rounded-lg bg-brand text-xs font-medium text-on-brand transition-colors hover:bg-brand-dark focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2 disabled:opacity-40"
            >
              {saving ? 'Saving...' : 'Save Keys'}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

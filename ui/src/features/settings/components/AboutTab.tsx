import { MessageCircle } from 'lucide-react';
import { useStoreValue } from '../../../lib/store';
import { APP_VERSION } from '../state/providers';
import type { SettingsController } from '../state/settings-controller';
import { TabHeading } from './TabHeading';

export const UPDATE_NOTE =
  'Quillo does not check for updates itself: new versions arrive through your system’s package manager.';

export function AboutTab({ controller }: { controller: SettingsController }) {
  const updateNoteShown = useStoreValue(controller.state, (s) => s.updateNoteShown);
  return (
    <div className="space-y-4">
      <TabHeading title="About Quillo" line="AI assistant with unlimited memory" strong />
      <div className="flex items-center justify-between py-2">
        <span className="text-xs text-faint">Version</span>
        <span className="font-mono text-xs text-ink">{APP_VERSION}</span>
      </div>
      <div className="flex gap-3">
        <button
          type="button"
          aria-describedby={updateNoteShown ? 'update-note' : undefined}
          onClick={controller.showUpdateNote}
          className="h-9 flex-1 rounded-lg border border-line bg-panel text-xs text-ink transition-colors hover:bg-surface focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
        >
          Check for Updates
        </button>
        <button
          type="button"
          aria-haspopup="dialog"
          onClick={controller.openSupport}
          className="flex h-9 flex-1 items-center justify-center gap-2 rounded-lg bg-lime text-xs font-medium text-on-lime transition-colors hover:bg-lime-dark focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2"
        >
          <MessageCircle aria-hidden="true" className="h-3.5 w-3.5" />
          Contact Support
        </button>
      </div>
      <p id="update-note" role="status" className="text-xs text-subtle">
        {updateNoteShown ? UPDATE_NOTE : ''}
      </p>
      <div className="rounded-lg border border-line bg-panel p-3 text-xs leading-relaxed text-subtle">
        Made with GTK, WebKitGTK, SQLite and React; replies come from OpenAI’s models.
      </div>
    </div>
  );
}

import { Download, Trash2 } from 'lucide-react';
import { useEffect } from 'react';
import { useChatScreen } from '../../../app/chat-screen';
import { ImportSection } from '../../import';
import { useStoreValue } from '../../../lib/store';
import type { DataTask, SettingsController } from '../state/settings-controller';
import { TabHeading } from './TabHeading';

export function DataTab({ controller }: { controller: SettingsController }) {
  const location = useStoreValue(controller.state, (s) => s.dataLocation);
  const task = useStoreValue(controller.state, (s) => s.dataTask);
  const busy = task.kind === 'exporting' || task.kind === 'clearing';
  const chatScreen = useChatScreen();

  useEffect(() => {
    void controller.loadDataLocation();
  }, [controller]);

  const shownLocation =
    location.kind === 'known' ? location.dataDir : location.kind === 'failed' ? 'Not available' : 'Loading...';

  return (
    <div className="space-y-4">
      <TabHeading title="Data & Storage" line="Manage your data" strong />
      <div className="space-y-2">
        <p className="text-xs font-medium text-subtle">Storage Location</p>
        <div className="rounded-lg border border-line bg-panel p-3">
          <p data-testid="storage-location" className="break-all font-mono text-xs text-subtle">
            {shownLocation}
          </p>
        </div>
      </div>
      <button
        type="button"
        disabled={busy}
        onClick={() => void controller.exportAll()}
        className="flex h-9 w-full items-center justify-center gap-2 rounded-lg border border-line bg-panel text-xs text-ink transition-colors hover:bg-surface focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-60"
      >
        <Download aria-hidden="true" className="h-3.5 w-3.5" />
        {task.kind === 'exporting' ? 'Exporting...' : 'Export All Conversations'}
      </button>
      <ImportSection
        onImported={() => chatScreen.conversations.loadConversations()}
        onMemoriesChanged={() => chatScreen.screen.set((s) => ({ memoryRefreshCounter: s.memoryRefreshCounter + 1 }))}
      />
      <div className="border-t border-settings-rule pt-4">
        <button
          type="button"
          disabled={busy}
          onClick={() => void controller.clearAll()}
          className="flex h-9 w-full items-center justify-center gap-2 rounded-lg border border-danger/20 bg-danger/5 text-xs text-danger-light transition-colors hover:bg-danger/10 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-60"
        >
          <Trash2 aria-hidden="true" className="h-3.5 w-3.5" />
          {task.kind === 'clearing' ? 'Clearing...' : 'Clear All Data'}
        </button>
      </div>
      <p role="status" data-testid="data-status" className="min-h-4 break-all text-xs text-subtle">
        {statusText(task)}
      </p>
    </div>
  );
}

function statusText(task: DataTask): string {
  switch (task.kind) {
    case 'exported':
      return `Exported ${task.conversations} ${plural(task.conversations, 'conversation')} and ${task.messages} ${plural(task.messages, 'message')} to ${task.path}`;
    case 'cleared':
      return 'All conversations, memories and attachments were deleted.';
    case 'failed':
      return task.text;
    default:
      return '';
  }
}

function plural(count: number, word: string): string {
  return count === 1 ? word : `${word}s`;
}

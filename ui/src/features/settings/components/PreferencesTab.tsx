import { ChevronDown } from 'lucide-react';
import { useChatScreen, useScreen } from '../../../app/chat-screen';
import { AppearanceSection } from '../../appearance';
import { cn } from '../../../lib/utils';
import { MODEL_CHOICES } from '../state/providers';
import type { SettingsController } from '../state/settings-controller';
import { InstructionsSection } from '../../instructions';
import { TabHeading } from './TabHeading';

/** The stored preferences: the model new conversations start with, and the automatic memories switch. */
export function PreferencesTab({ controller }: { controller: SettingsController }) {
  const defaultModel = useScreen((s) => s.defaultModel);
  const autoMemories = useScreen((s) => s.autoMemories);
  const known = MODEL_CHOICES.some((choice) => choice.value === defaultModel);
  return (
    <div className="space-y-4">
      <TabHeading title="Preferences" line="Customize your experience" />
      <AppearanceSection theme={useChatScreen().theme} />
      <div className="space-y-2">
        <label htmlFor="default-model" className="block text-xs font-medium text-subtle">
          Default Model
        </label>
        <div className="relative">
          <select
            id="default-model"
            aria-describedby="default-model-note"
            value={defaultModel}
            onChange={(event) => void controller.chooseDefaultModel(event.target.value)}
            className="h-9 w-full appearance-none rounded-lg border border-line bg-panel pl-3 pr-9 text-sm text-ink hover:border-brand/40 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
          >
            {!known && <option value={defaultModel}>{defaultModel}</option>}
            {MODEL_CHOICES.map((choice) => (
              <option key={choice.value} value={choice.value}>
                {choice.label}
              </option>
            ))}
          </select>
          <ChevronDown
            aria-hidden="true"
            className="pointer-events-none absolute right-3 top-1/2 h-4 w-4 -translate-y-1/2 text-subtle"
          />
        </div>
        <p id="default-model-note" className="text-xs text-faint">
          New conversations start with this model.
        </p>
      </div>
      <div className="flex items-center justify-between gap-4">
        <div>
          <p id="auto-memories-label" className="text-xs font-medium text-ink">
            Auto-generate memories
          </p>
          <p id="auto-memories-note" className="text-xs text-faint">
            Automatically create memories after conversations
          </p>
        </div>
        <button
          type="button"
          role="switch"
          aria-checked={autoMemories}
          aria-labelledby="auto-memories-label"
          aria-describedby="auto-memories-note"
          onClick={() => void controller.switchAutoMemories(!autoMemories)}
          className={cn(
            'relative inline-flex h-6 w-11 shrink-0 items-center rounded-full transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2',
            autoMemories ? 'bg-brand' : 'bg-subtle',
          )}
        >
          <span
            aria-hidden="true"
            className={cn(
              'absolute h-5 w-5 rounded-full bg-panel shadow transition-all',
              autoMemories ? 'right-0.5' : 'left-0.5',
            )}
          />
        </button>
      </div>
      <InstructionsSection />
    </div>
  );
}

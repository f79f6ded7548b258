import { useStoreValue } from '../../../lib/store';
import { MODEL_CHOICES } from '../state/providers';
import type { SettingsController } from '../state/settings-controller';
import { TabHeading } from './TabHeading';

export function PreferencesTab({ controller }: { controller: SettingsController }) {
  const defaultModel = useStoreValue(controller.state, (s) => s.defaultModel);
  return (
    <div className="space-y-4">
      <TabHeading title="Preferences" line="Customize your experience" />
      <div className="space-y-2">
        <label htmlFor="default-model" className="block text-xs font-medium text-subtle">
          Default Model
        </label>
        <select
          id="default-model"
          value={defaultModel}
          onChange={(event) => controller.chooseDefaultModel(event.target.value)}
          className="h-9 w-full rounded-lg border border-line bg-white px-3 text-sm text-ink focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
        >
          {MODEL_CHOICES.map((choice) => (
            <option key={choice.value} value={choice.value}>
              {choice.label}
            </option>
          ))}
        </select>
      </div>
      <div className="flex items-center justify-between gap-4">
        <div>
          <p id="auto-memories-label" className="text-xs font-medium text-ink">
            Auto-generate memories
          </p>
          <p className="text-xs text-faint">Automatically create memories after conversations</p>
        </div>
        {/* Automatic memories always run, so the switch shows on and cannot be turned off. */}
        <span
          role="switch"
          aria-checked="true"
          aria-disabled="true"
          aria-labelledby="auto-memories-label"
          className="relative inline-flex h-6 w-11 shrink-0 items-center rounded-full bg-brand"
        >
          <span className="absolute right-0.5 h-5 w-5 rounded-full bg-white shadow" />
        </span>
      </div>
    </div>
  );
}

import { Monitor, Moon, Sun, type LucideIcon } from 'lucide-react';
import type { Appearance } from '../../../lib/bridge';
import { useStoreValue } from '../../../lib/store';
import { cn } from '../../../lib/utils';
import type { ThemeController } from '../state/theme';

const CHOICES: { value: Appearance; label: string; icon: LucideIcon }[] = [
  { value: 'system', label: 'System', icon: Monitor },
  { value: 'light', label: 'Light', icon: Sun },
  { value: 'dark', label: 'Dark', icon: Moon },
];

/** Settings → Appearance: the desktop's colour scheme, or always light or dark. */
export function AppearanceSection({ theme }: { theme: ThemeController }) {
  const choice = useStoreValue(theme.state, (s) => s.choice);
  const error = useStoreValue(theme.state, (s) => s.error);
  return (
    <div className="space-y-2" data-testid="appearance-section">
      <p id="appearance-label" className="block text-xs font-medium text-subtle">
        Appearance
      </p>
      <div role="group" aria-labelledby="appearance-label" aria-describedby="appearance-note" className="flex gap-2">
        {CHOICES.map(({ value, label, icon: Icon }) => (
          <button
            key={value}
            type="button"
            aria-pressed={choice === value}
            data-appearance={value}
            onClick={() => void theme.choose(value)}
            className={cn(
              'flex h-9 flex-1 items-center justify-center gap-2 rounded-lg border text-xs transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring',
              choice === value
                ? 'border-brand bg-brand/10 font-medium text-ink'
                : 'border-line bg-panel text-subtle hover:border-brand/40 hover:text-ink',
            )}
          >
            <Icon aria-hidden="true" className="h-3.5 w-3.5" />
            {label}
          </button>
        ))}
      </div>
      <p id="appearance-note" className="text-xs text-faint">
        System follows your desktop's light or dark style.
      </p>
      {error && (
        <p role="alert" className="text-xs text-danger-text">
          {error}
        </p>
      )}
    </div>
  );
}

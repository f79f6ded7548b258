import { ChevronDown } from 'lucide-react';
import { useState } from 'react';
import { useChatScreen, useScreen } from '../../../app/chat-screen';
import { cn } from '../../../lib/utils';
import { modelById, modelsByProvider } from '../lib/models';

/** The chosen chat model, and a menu that opens upward to choose another. */
export function ModelSelector() {
  const { screen, openSettings } = useChatScreen();
  const selected = useScreen((s) => s.selectedModel);
  const [open, setOpen] = useState(false);

  return (
    <div className="relative min-w-0">
      {open && (
        <div
          className="fixed inset-0 z-menu"
          data-testid="model-menu-backdrop"
          aria-hidden="true"
          onClick={() => setOpen(false)}
        />
      )}
      <button
        type="button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={`Model: ${modelById(selected)?.displayName ?? selected}`}
        title="Choose model"
        onClick={() => setOpen((was) => !was)}
        onKeyDown={(event) => {
          if (event.key === 'Escape') setOpen(false);
        }}
        className="flex h-8 min-w-0 max-w-full items-center gap-1.5 rounded-lg border border-line bg-panel px-3 text-xs font-medium text-ink shadow-sm transition-colors hover:border-brand/40 focus-visible:outline focus-visible:outline-2 focus-visible:outline-brand"
      >
        <span className="truncate">{modelById(selected)?.displayName ?? selected}</span>
        <ChevronDown aria-hidden="true" className={cn('h-3 w-3 text-faint transition-transform', open && 'rotate-180')} />
      </button>
      {open && (
        <div
          role="menu"
          aria-label="Models"
          className="absolute bottom-full left-0 z-menu mb-2 w-56 overflow-hidden rounded-lg border border-line bg-panel shadow-xl"
          onKeyDown={(event) => {
            if (event.key === 'Escape') setOpen(false);
          }}
        >
          {modelsByProvider().map(([provider, models]) => (
            <div key={provider} role="group" aria-label={provider}>
              <div className="border-b border-line bg-surface px-3 py-2 text-xs font-medium text-faint">{provider}</div>
              {models.map((model) => (
                <button
                  key={model.id}
                  type="button"
                  role="menuitemradio"
                  aria-checked={model.id === selected}
                  onClick={() => {
                    screen.set({ selectedModel: model.id });
                    setOpen(false);
                  }}
                  className={cn(
                    'flex w-full items-center justify-between px-3 py-2 text-left text-xs text-ink hover:bg-hover focus-visible:bg-hover focus-visible:outline-none',
                    model.id === selected && 'bg-surface',
                  )}
                >
                  {model.name}
                  {model.id === selected && (
                    <span aria-hidden="true" className="h-1.5 w-1.5 rounded-full bg-brand" data-testid="chosen-dot" />
                  )}
                </button>
              ))}
            </div>
          ))}
          <div className="border-t border-line">
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                setOpen(false);
                openSettings('api-keys');
              }}
              className="w-full px-3 py-2 text-left text-xs text-subtle hover:bg-hover focus-visible:bg-hover focus-visible:outline-none"
            >
              Configure API Keys
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

import { ChevronDown, RotateCcw } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { CHAT_MODELS } from '../lib/models';

interface RegenerateButtonProps {
  /** The model the composer has chosen: "Ask again" uses it. */
  model: string;
  disabled: boolean;
  onRegenerate: (model: string) => void;
}

/**
 * "Ask again" for the newest reply, with the composer's model; the small
 * menu beside it asks with another model.
 */
export function RegenerateButton({ model, disabled, onRegenerate }: RegenerateButtonProps) {
  const [menuOpen, setMenuOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!menuOpen) return;
    box.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
    const away = (event: PointerEvent) => {
      if (!box.current?.contains(event.target as Node)) setMenuOpen(false);
    };
    document.addEventListener('pointerdown', away);
    return () => document.removeEventListener('pointerdown', away);
  }, [menuOpen]);
  const button =
    'flex h-6 items-center gap-1 rounded-md px-1.5 text-xs text-subtle transition-colors hover:bg-line hover:text-ink focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-40';
  return (
    <div
      ref={box}
      className="relative flex items-center"
      onKeyDown={(event) => {
        if (event.key === 'Escape' && menuOpen) {
          event.stopPropagation();
          setMenuOpen(false);
          box.current?.querySelector<HTMLElement>('[data-testid="regenerate-models"]')?.focus();
        }
      }}
    >
      <button
        type="button"
        className={button}
        disabled={disabled}
        aria-label="Ask again"
        title="Ask again for a new answer; this one stays as a version"
        onClick={() => onRegenerate(model)}
        data-testid="regenerate"
      >
        {/* An icon only: the row's text stays the reply's own. */}
        <RotateCcw aria-hidden="true" className="h-3.5 w-3.5" />
      </button>
      <button
        type="button"
        className={button}
        disabled={disabled}
        aria-label="Ask again with another model"
        title="Ask again with another model"
        aria-haspopup="menu"
        aria-expanded={menuOpen}
        onClick={() => setMenuOpen((open) => !open)}
        data-testid="regenerate-models"
      >
        <ChevronDown aria-hidden="true" className="h-3.5 w-3.5" />
      </button>
      {menuOpen && (
        <ul
          role="menu"
          aria-label="Ask again with"
          className="absolute bottom-full left-0 z-menu mb-1 w-44 rounded-md border border-line bg-white py-1 shadow-lg"
        >
          {CHAT_MODELS.map((choice) => (
            <li key={choice.id} role="none">
              <button
                type="button"
                role="menuitem"
                className="w-full px-3 py-1.5 text-left text-xs text-ink hover:bg-hover focus-visible:bg-hover focus-visible:outline-none"
                onClick={() => {
                  setMenuOpen(false);
                  onRegenerate(choice.id);
                }}
                data-model={choice.id}
              >
                {choice.displayName}
                {choice.id === model ? ' (current)' : ''}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

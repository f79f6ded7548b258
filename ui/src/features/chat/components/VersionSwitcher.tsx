import { ChevronLeft, ChevronRight } from 'lucide-react';

interface VersionSwitcherProps {
  shown: number;
  count: number;
  disabled: boolean;
  onShow: (version: number) => void;
}

/** "‹ 2/3 ›": the version of a reply shown, and the way to the others. */
export function VersionSwitcher({ shown, count, disabled, onShow }: VersionSwitcherProps) {
  const button =
    'flex h-6 w-6 items-center justify-center rounded-md text-subtle transition-colors hover:bg-line hover:text-ink focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-40 disabled:hover:bg-transparent';
  return (
    <div className="flex items-center gap-0.5 text-xs text-subtle" role="group" aria-label="Versions of this reply">
      <button
        type="button"
        className={button}
        aria-label="Previous version"
        title="Previous version"
        disabled={disabled || shown <= 1}
        onClick={() => onShow(shown - 1)}
        data-testid="previous-version"
      >
        <ChevronLeft aria-hidden="true" className="h-3.5 w-3.5" />
      </button>
      <span className="tabular-nums" aria-live="polite" data-testid="version-label">
        {shown}/{count}
      </span>
      <button
        type="button"
        className={button}
        aria-label="Next version"
        title="Next version"
        disabled={disabled || shown >= count}
        onClick={() => onShow(shown + 1)}
        data-testid="next-version"
      >
        <ChevronRight aria-hidden="true" className="h-3.5 w-3.5" />
      </button>
    </div>
  );
}

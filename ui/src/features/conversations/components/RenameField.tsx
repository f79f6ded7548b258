import { useEffect, useId, useRef, useState } from 'react';
import { errorText } from '../../../lib/bridge';
import { LONGEST_NAME } from '../state/conversation-name';

interface RenameFieldProps {
  initial: string;
  /** Stores the name; rejects with the reason it was refused. */
  onSave: (name: string) => Promise<unknown>;
  /** Leaves the field: after a save, or on Escape. */
  onDone: () => void;
}

/**
 * A conversation's name, edited in place of its row: Enter saves, Escape
 * cancels; a refused name stays in the field with the reason below it. The
 * field owns every key pressed in it, so the menu's arrow keys and Escape
 * (which would close the menu) do not act while typing.
 */
export function RenameField({ initial, onSave, onDone }: RenameFieldProps) {
  const [value, setValue] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const errorId = useId();

  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);

  const save = async () => {
    if (saving) return;
    setSaving(true);
    try {
      await onSave(value);
      onDone();
    } catch (failure) {
      setError(errorText(failure));
      setSaving(false);
      field.current?.focus();
    }
  };

  return (
    <div className="min-w-0 flex-1 py-0.5">
      <input
        ref={field}
        type="text"
        aria-label="Conversation name"
        aria-invalid={error ? 'true' : undefined}
        aria-describedby={error ? errorId : undefined}
        value={value}
        // Room for trimmed white space around the longest name; the length
        // itself is checked (with a clear text) when saving.
        maxLength={LONGEST_NAME * 2}
        disabled={saving}
        onChange={(event) => {
          setValue(event.target.value);
          setError(null);
        }}
        onKeyDown={(event) => {
          event.stopPropagation();
          if (event.key === 'Enter') {
            event.preventDefault();
            void save();
          } else if (event.key === 'Escape') {
            event.preventDefault();
            onDone();
          }
        }}
        className="w-full rounded-md border border-brand bg-panel px-2 py-1 text-xs text-ink outline-none focus-visible:ring-2 focus-visible:ring-ring"
        data-testid="rename-field"
      />
      {error && (
        <p id={errorId} role="alert" className="mt-1 text-xs text-danger-text" data-testid="rename-error">
          {error}
        </p>
      )}
    </div>
  );
}

import type { InstructionTexts } from '../../../lib/bridge';
import { ABOUT_USER_LABEL, ANSWER_STYLE_LABEL, MAX_INSTRUCTION_CHARS, instructionLength } from '../state/instructions';

interface InstructionFieldsProps {
  /** Prefix of the fields' ids: two sets can be on the page at once. */
  idPrefix: string;
  texts: InstructionTexts;
  disabled?: boolean;
  onChange: (patch: Partial<InstructionTexts>) => void;
}

const FIELDS = [
  {
    key: 'answer_style',
    label: ANSWER_STYLE_LABEL,
    placeholder: 'For example: short answers, plain words, metric units',
  },
  {
    key: 'about_user',
    label: ABOUT_USER_LABEL,
    placeholder: 'For example: I teach chemistry and write in British English',
  },
] as const;

/** The two texts, each with its count of characters against the bound. */
export function InstructionFields({ idPrefix, texts, disabled = false, onChange }: InstructionFieldsProps) {
  return (
    <div className="space-y-3">
      {FIELDS.map(({ key, label, placeholder }) => {
        const id = `${idPrefix}-${key}`;
        const length = instructionLength(texts[key]);
        const over = length > MAX_INSTRUCTION_CHARS;
        return (
          <div key={key} className="space-y-1">
            <label htmlFor={id} className="block text-xs font-medium text-ink">
              {label}
            </label>
            <textarea
              id={id}
              rows={3}
              value={texts[key]}
              disabled={disabled}
              placeholder={placeholder}
              aria-invalid={over}
              aria-describedby={`${id}-count`}
              onChange={(event) => onChange({ [key]: event.target.value })}
              className="block max-h-40 min-h-[4.5rem] w-full resize-y rounded-lg border border-line bg-white px-3 py-2 text-xs text-ink placeholder:text-subtle focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-60 aria-[invalid=true]:border-red-700"
              data-testid={id}
            />
            <p id={`${id}-count`} className={`text-right text-xs ${over ? 'text-red-700' : 'text-faint'}`}>
              {length} / {MAX_INSTRUCTION_CHARS}
            </p>
          </div>
        );
      })}
    </div>
  );
}

import { Bug, CircleHelp, Image as ImageIcon, Lightbulb, LoaderCircle, Send, Upload, type LucideIcon } from 'lucide-react';
import { useEffect, useId, useRef, type FormEvent } from 'react';
import { useStoreValue } from '../../../lib/store';
import { cn } from '../../../lib/utils';
import type { SupportForm } from '../state/support-form';
import { SUPPORT_TEXTS, type SupportType } from '../state/support-request';

const TYPES: { type: SupportType; label: string; Icon: LucideIcon }[] = [
  { type: 'bug', label: 'Bug Report', Icon: Bug },
  { type: 'feature', label: 'Feature', Icon: Lightbulb },
  { type: 'question', label: 'Question', Icon: CircleHelp },
];

type RequiredField = 'name' | 'email' | 'description';
const REQUIRED: { key: RequiredField; label: string }[] = [
  { key: 'name', label: 'Name' },
  { key: 'email', label: 'Email' },
  { key: 'description', label: 'Description' },
];

const FIELD =
  'w-full rounded-lg border border-support-field bg-panel px-4 py-2.5 text-support-ink placeholder:text-support-hint focus:border-support-mark focus:outline-none focus:ring-2 focus:ring-support-mark';
const LABEL = 'mb-2 block text-sm font-medium text-support-label';

/**
 * The form itself. It is a real form with an e-mail field, so the web view's
 * own check of the address runs (and speaks) before anything of ours.
 */
export function SupportFormFields({ form }: { form: SupportForm }) {
  const ids = { name: useId(), email: useId(), screenshot: useId(), screenshotText: useId(), description: useId() };
  const state = useStoreValue(form.store, (s) => s);
  const notConfigured = state.service.status === 'ready' && state.service.endpoint === null;
  // After "fill in all fields" the blank ones are marked and named.
  const missing =
    state.error === SUPPORT_TEXTS.fillAllFields
      ? REQUIRED.filter(({ key }) => state[key].trim() === '')
      : [];
  const isMissing = (key: RequiredField) => missing.some((field) => field.key === key);
  const fieldClass = (key: RequiredField) =>
    cn(FIELD, isMissing(key) && 'border-support-error-text ring-1 ring-support-error-text');
  const alertRef = useRef<HTMLDivElement>(null);
  const firstMissing = missing[0]?.key ?? null;
  useEffect(() => {
    if (state.error === null) return;
    // The message is in view, and with a blank field the cursor is in it.
    alertRef.current?.scrollIntoView?.({ block: 'nearest' });
    if (firstMissing) document.getElementById(ids[firstMissing])?.focus();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [state.error, firstMissing]);

  const onSubmit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    void form.submit();
  };

  return (
    <form onSubmit={onSubmit} className="min-h-0 flex-1 space-y-5 overflow-y-auto p-6">
      {notConfigured && <NotConfiguredNote contact={state.service.status === 'ready' ? state.service.contact : null} />}

      <div>
        <span className="mb-3 block text-sm font-medium text-support-label">Type</span>
        <div role="group" aria-label="Type" className="grid grid-cols-3 gap-3">
          {TYPES.map(({ type, label, Icon }) => {
            const chosen = state.type === type;
            return (
              <button
                key={type}
                type="button"
                aria-pressed={chosen}
                onClick={() => form.chooseType(type)}
                className={cn(
                  'flex flex-col items-center gap-2 rounded-lg border p-4 transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-support-mark',
                  chosen ? 'border-support-mark bg-support-tint' : 'border-support-line bg-panel hover:border-support-field',
                )}
              >
                <Icon aria-hidden="true" size={22} className={chosen ? 'text-support-action' : 'text-support-hint'} />
                <span className={cn('text-sm font-medium', chosen ? 'text-support-deep' : 'text-support-body')}>
                  {label}
                </span>
              </button>
            );
          })}
        </div>
      </div>

      <div className="grid grid-cols-2 gap-4">
        <div>
          <label htmlFor={ids.name} className={LABEL}>
            Name
          </label>
          <input
            id={ids.name}
            type="text"
            value={state.name}
            onChange={(e) => form.setName(e.target.value)}
            placeholder="Your name"
            autoComplete="name"
            aria-invalid={isMissing('name') || undefined}
            className={fieldClass('name')}
          />
        </div>
        <div>
          <label htmlFor={ids.email} className={LABEL}>
            Email
          </label>
          <input
            id={ids.email}
            type="email"
            value={state.email}
            onChange={(e) => form.setEmail(e.target.value)}
            placeholder="you@example.com"
            autoComplete="email"
            aria-invalid={isMissing('email') || undefined}
            className={fieldClass('email')}
          />
        </div>
      </div>

      <ScreenshotPicker form={form} fileName={state.screenshot?.name ?? null} ids={ids} />

      <div>
        <label htmlFor={ids.description} className={LABEL}>
          Description
        </label>
        <textarea
          id={ids.description}
          rows={6}
          value={state.description}
          onChange={(e) => form.setDescription(e.target.value)}
          placeholder="Please provide as much detail as possible..."
          aria-invalid={isMissing('description') || undefined}
          className={cn(fieldClass('description'), 'resize-none')}
        />
      </div>

      {state.error !== null && (
        <div ref={alertRef} role="alert" className="rounded-lg border border-support-error-line bg-support-error-wash p-3">
          <p className="text-sm text-support-error-text">{state.error}</p>
          {missing.length > 0 && (
            <p className="mt-1 text-sm text-support-error-text" data-testid="support-missing">
              Missing: {missing.map((field) => field.label).join(', ')}
            </p>
          )}
        </div>
      )}

      <button
        type="submit"
        disabled={state.sending || state.sent || notConfigured}
        className="flex w-full items-center justify-center gap-2 rounded-lg bg-support-action px-4 py-3 font-semibold text-on-brand shadow-lg transition-colors hover:bg-support-action-dark focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-support-mark focus-visible:ring-offset-2 disabled:cursor-not-allowed disabled:opacity-50 disabled:hover:bg-support-action"
      >
        {state.sending ? (
          <>
            <LoaderCircle aria-hidden="true" size={18} className="animate-spin" />
            Sending...
          </>
        ) : (
          <>
            <Send aria-hidden="true" size={18} />
            Send Message
          </>
        )}
      </button>

      <p className="text-center text-xs text-support-muted">System information will be automatically included</p>
    </form>
  );
}

function ScreenshotPicker({
  form,
  fileName,
  ids,
}: {
  form: SupportForm;
  fileName: string | null;
  ids: { screenshot: string; screenshotText: string };
}) {
  const input = useRef<HTMLInputElement>(null);
  return (
    <div>
      <label htmlFor={ids.screenshot} className={LABEL}>
        Screenshot (optional)
      </label>
      <input
        ref={input}
        type="file"
        accept="image/*"
        tabIndex={-1}
        aria-hidden="true"
        className="hidden"
        data-testid="support-screenshot-input"
        onChange={(event) => {
          form.pickScreenshot(event.target.files);
          // Picking the same file again after a refusal must still be seen.
          event.target.value = '';
        }}
      />
      <button
        id={ids.screenshot}
        type="button"
        aria-describedby={ids.screenshotText}
        onClick={() => input.current?.click()}
        className="flex w-full cursor-pointer items-center gap-3 rounded-lg border-2 border-dashed border-support-field bg-support-wash px-4 py-3 transition-colors hover:border-support-mark hover:bg-support-tint focus-visible:border-support-mark focus-visible:outline-none"
      >
        {fileName === null ? (
          <>
            <Upload aria-hidden="true" size={20} className="shrink-0 text-support-hint" />
            <span id={ids.screenshotText} className="text-sm text-support-body">
              Click to upload screenshot
            </span>
          </>
        ) : (
          <>
            <ImageIcon aria-hidden="true" size={20} className="shrink-0 text-support-action" />
            <span id={ids.screenshotText} className="truncate text-sm font-medium text-support-action-dark">
              {fileName}
            </span>
          </>
        )}
      </button>
    </div>
  );
}

function NotConfiguredNote({ contact }: { contact: string | null }) {
  return (
    <div role="note" className="rounded-lg border border-support-line bg-support-wash p-4 text-sm text-support-label">
      <p>{SUPPORT_TEXTS.notConfigured}</p>
      {contact !== null && (
        <p className="mt-1">
          Please write to{' '}
          <a
            href={`mailto:${contact}`}
            target="_blank"
            rel="noreferrer"
            className="font-medium text-support-action underline hover:text-support-action-dark"
          >
            {contact}
          </a>{' '}
          instead.
        </p>
      )}
    </div>
  );
}

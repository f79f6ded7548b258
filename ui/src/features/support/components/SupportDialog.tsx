import { CircleCheck } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { createSupportForm, type SupportForm } from '../state/support-form';
import { SUPPORT_TEXTS } from '../state/support-request';
import { SupportFormFields } from './SupportFormFields';
import { SupportFrame } from './SupportFrame';
import { useStoreValue } from '../../../lib/store';

export interface SupportDialogProps {
  open: boolean;
  onClose: () => void;
  /** Shown over another dialog (the settings dialog's own support dialog). */
  nested?: boolean;
}

/**
 * The problem report form. The chat screen and the settings dialog each own
 * one; what is typed survives closing with the X and is cleared only by the
 * automatic close after an accepted report (or by the owner unmounting it).
 */
export function SupportDialog({ open, onClose, nested = false }: SupportDialogProps) {
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const [form] = useState(() => createSupportForm({ close: () => closeRef.current() }));

  useEffect(() => {
    form.attach();
    return () => form.detach();
  }, [form]);

  useEffect(() => {
    if (open) void form.loadSettings();
  }, [open, form]);

  return (
    <SupportFrame open={open} onClose={onClose} nested={nested}>
      <SentBanner form={form} />
      <SupportFormFields form={form} />
    </SupportFrame>
  );
}

function SentBanner({ form }: { form: SupportForm }) {
  const sent = useStoreValue(form.store, (s) => s.sent);
  if (!sent) return null;
  return (
    <div
      role="status"
      className="m-6 flex shrink-0 items-center gap-3 rounded-lg border border-support-ok-line bg-support-ok-wash p-4"
    >
      <CircleCheck aria-hidden="true" size={20} className="shrink-0 text-support-ok-mark" />
      <p className="text-sm font-medium text-support-ok-text">{SUPPORT_TEXTS.sent}</p>
    </div>
  );
}

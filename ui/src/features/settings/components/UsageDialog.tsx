import { Calendar, DollarSign, TrendingUp, type LucideIcon } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useChatScreen, useScreen } from '../../../app/chat-screen';
import { Dialog } from '../../../components/ui/dialog';
import { useStoreValue } from '../../../lib/store';
import { cn } from '../../../lib/utils';
import { createUsageEstimate, formatCost, formatTokens } from '../state/usage';

/** The estimate of what the stored history would cost, recomputed at every opening. */
export function UsageDialog() {
  const { screen } = useChatScreen();
  const [estimate] = useState(() => createUsageEstimate(screen));
  const open = useScreen((s) => s.usageOpen);
  const usage = useStoreValue(estimate.state, (s) => s);

  useEffect(() => {
    if (open) void estimate.refresh();
  }, [estimate, open]);

  const title = (
    <span className="flex items-center gap-3">
      <span className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full bg-gradient-to-br from-brand to-brand-dark">
        <DollarSign aria-hidden="true" className="h-5 w-5 text-on-brand" />
      </span>
      <span className="flex flex-col">
        <span className="text-xl font-semibold text-ink">API Usage</span>
        <span className="text-xs font-normal text-subtle">Track your AI consumption</span>
      </span>
    </span>
  );

  return (
    <Dialog
      open={open}
      onClose={estimate.close}
      title={title}
      label="API Usage"
      closeOnBackdrop={false}
      className="rounded-2xl border-0"
    >
      <div className="overflow-y-auto p-6">
        {usage.loading ? (
          <div className="flex justify-center py-12" role="status" aria-label="Loading usage">
            <span className="h-8 w-8 animate-spin rounded-full border-4 border-brand border-t-transparent" />
          </div>
        ) : (
          <div className="space-y-4">
            <div className="grid grid-cols-1 gap-4 md:grid-cols-3">
              <UsageCard
                label="Estimated Cost"
                icon={DollarSign}
                value={formatCost(usage.estimatedCost)}
                caption="All stored conversations, estimated"
                tint="from-brand/10 to-brand-dark/10 border-brand/20"
                iconColour="text-brand"
              />
              <UsageCard
                label="Total Tokens"
                icon={TrendingUp}
                value={formatTokens(usage.totalTokens)}
                caption="All stored messages, estimated"
                tint="from-info/10 to-info-dark/10 border-info/20"
                iconColour="text-info-text"
              />
              <UsageCard
                label="API Requests"
                icon={Calendar}
                value={String(usage.requestsCount)}
                caption="Replies in all stored conversations"
                tint="from-requests/10 to-requests-dark/10 border-requests/20"
                iconColour="text-requests"
              />
            </div>
            <p className="rounded-xl bg-surface p-4 text-xs leading-relaxed text-subtle">
              💡 <span className="font-medium text-ink">Note:</span> Usage data is estimated based on your API
              consumption. Actual costs may vary depending on your provider&apos;s pricing. Check your
              provider&apos;s dashboard for exact billing information.
            </p>
          </div>
        )}
      </div>
    </Dialog>
  );
}

interface UsageCardProps {
  label: string;
  icon: LucideIcon;
  value: string;
  caption: string;
  tint: string;
  iconColour: string;
}

function UsageCard({ label, icon: Icon, value, caption, tint, iconColour }: UsageCardProps) {
  return (
    <section aria-label={label} className={cn('rounded-xl border bg-gradient-to-br p-4', tint)}>
      <div className="mb-2 flex items-center gap-2">
        <Icon aria-hidden="true" className={cn('h-4 w-4', iconColour)} />
        <span className="text-xs font-medium text-subtle">{label}</span>
      </div>
      <p data-testid="usage-value" className="text-2xl font-bold text-ink">
        {value}
      </p>
      <p className="text-xs text-subtle">{caption}</p>
    </section>
  );
}

import { useChatScreen, useScreen } from '../../../app/chat-screen';
import { Dialog } from '../../../components/ui/dialog';

/** The estimate of what the stored history would cost. */
export function UsageDialog() {
  const { screen } = useChatScreen();
  const open = useScreen((s) => s.usageOpen);
  return (
    <Dialog open={open} onClose={() => screen.set({ usageOpen: false })} title="API Usage" closeOnBackdrop={false}>
      <div className="p-6" />
    </Dialog>
  );
}

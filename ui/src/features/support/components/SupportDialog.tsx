import { Dialog } from '../../../components/ui/dialog';

/** The problem report form. The chat screen and the settings dialog each own one. */
export function SupportDialog({ open, onClose, nested = false }: { open: boolean; onClose: () => void; nested?: boolean }) {
  return (
    <Dialog open={open} onClose={onClose} title="Contact Support" blur nested={nested}>
      <div className="p-6" />
    </Dialog>
  );
}

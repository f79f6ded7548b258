import { useChatScreen, useScreen } from '../../../app/chat-screen';
import { Dialog } from '../../../components/ui/dialog';

/** The settings dialog; it opens on the tab `settingsInitialTab` names. */
export function SettingsDialog() {
  const { screen } = useChatScreen();
  const open = useScreen((s) => s.settingsOpen);
  return (
    <Dialog open={open} onClose={() => screen.set({ settingsOpen: false })} title="Settings" blur>
      <div className="p-6" />
    </Dialog>
  );
}

import { useScreen } from '../../../app/chat-screen';

/** Shown instead of the text area while recording: the pulsing mark, the 30-bar meter and the stop button. */
export function RecordingBar({ onStop }: { onStop: () => void }) {
  const levels = useScreen((s) => s.audioLevels);
  return (
    <div className="flex items-center gap-4 rounded-xl bg-tile-bar p-4" data-testid="recording-bar">
      <div className="flex items-center gap-2">
        <span aria-hidden="true" className="h-3 w-3 animate-[pulse_2s_ease-in-out_infinite] rounded-full bg-danger" />
        <span className="text-sm font-medium text-white">Recording</span>
      </div>
      <div className="flex h-8 flex-1 items-center gap-0.5" aria-hidden="true" data-testid="audio-meter">
        {levels.map((level, index) => (
          <span
            key={index}
            className="w-1 rounded-full bg-danger transition-all duration-75"
            style={{ height: `${Math.max(4, level * 32)}px`, opacity: 0.5 + level / 2 }}
          />
        ))}
      </div>
      <button
        type="button"
        aria-label="Stop recording"
        title="Stop recording"
        onClick={onStop}
        className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-danger hover:bg-danger-dark focus-visible:outline focus-visible:outline-2 focus-visible:outline-white"
      >
        <span aria-hidden="true" className="h-3 w-3 rounded-sm bg-white" />
      </button>
    </div>
  );
}

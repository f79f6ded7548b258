import { Command, CornerDownLeft, Loader2, Mic, Paperclip } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useChatScreen, useScreen } from '../../../app/chat-screen';
import { ErrorBanner } from '../../../components/ui/notices';
import { cn } from '../../../lib/utils';
import { composerKeyAction } from '../lib/keys';
import { createSendController } from '../state/send-controller';
import { createVoiceInput } from '../state/voice-input';
import { AttachedFilePreview } from './AttachedFilePreview';
import { ModelSelector } from './ModelSelector';
import { RecordingBar } from './RecordingBar';

export const TEXT_AREA_MIN_PX = 48;
export const TEXT_AREA_MAX_PX = 200;

/** The key that sends with Enter as this system names it: ⌘ on a Mac, Ctrl elsewhere. */
const SEND_MODIFIER =
  typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform)
    ? { name: '⌘', mac: true }
    : { name: 'Ctrl', mac: false };

const squareButton =
  'flex h-8 w-8 shrink-0 items-center justify-center rounded-lg border border-line bg-panel text-subtle transition-colors hover:border-brand/40 disabled:cursor-not-allowed disabled:opacity-40 focus-visible:outline focus-visible:outline-2 focus-visible:outline-brand';

/** The bottom of the chat pane: the error banner, the recording bar or the text area with its toolbar. */
export function Composer() {
  const chat = useChatScreen();
  const { screen, notices } = chat;
  const [sender] = useState(() => createSendController(chat));
  const [voice] = useState(() => createVoiceInput(chat));

  const errorMessage = useScreen((s) => s.errorMessage);
  const inputText = useScreen((s) => s.inputText);
  const attachedFiles = useScreen((s) => s.attachedFiles);
  const isLoading = useScreen((s) => s.isLoading);
  const isStreaming = useScreen((s) => s.isStreaming);
  const isRecording = useScreen((s) => s.isRecording);
  const isTranscribing = useScreen((s) => s.isTranscribing);

  const textArea = useRef<HTMLTextAreaElement>(null);
  const filePicker = useRef<HTMLInputElement>(null);

  // The text area takes the focus when the screen opens, and again when it
  // comes back after a recording (it is not drawn while recording).
  useEffect(() => {
    if (!isRecording) textArea.current?.focus();
  }, [isRecording]);

  // Grows with its content from 48 to 200 px; emptied, it is 48 px again.
  useLayoutEffect(() => {
    const area = textArea.current;
    if (!area) return;
    area.style.height = 'auto';
    area.style.height = `${Math.min(Math.max(area.scrollHeight, TEXT_AREA_MIN_PX), TEXT_AREA_MAX_PX)}px`;
  }, [inputText, isRecording]);

  const blank = inputText.trim() === '';

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (composerKeyAction(event) !== 'send') return;
    event.preventDefault();
    if (!screen.get().isStreaming && !blank) void sender.send();
  };

  return (
    <div className="composer shrink-0 border-t border-line bg-surface p-3" data-testid="composer">
      {errorMessage !== null && <ErrorBanner message={errorMessage} onDismiss={notices.clearError} />}
      {isRecording && <RecordingBar onStop={voice.stop} />}
      {attachedFiles.length > 0 && <AttachedFilePreview files={attachedFiles} onRemove={sender.removeFile} />}
      <input
        ref={filePicker}
        type="file"
        multiple
        accept="image/*,.pdf"
        className="hidden"
        data-testid="file-picker"
        onChange={(event) => {
          const picked = Array.from(event.target.files ?? []);
          console.log('[Upload Button] picker returned', picked.length, 'file(s)');
          sender.attach(picked);
          // Picking the same file again must fire another change.
          event.target.value = '';
        }}
      />
      {!isRecording && (
        // The text box and its toolbar share one frame, but the toolbar is a
        // row of its own below the text: typed text never runs under it.
        <div className="rounded-lg border border-line bg-panel focus-within:border-brand focus-within:ring-1 focus-within:ring-brand/20">
          <textarea
            ref={textArea}
            aria-label="Message"
            value={inputText}
            onChange={(event) => screen.set({ inputText: event.target.value })}
            onKeyDown={onKeyDown}
            disabled={isLoading || isStreaming}
            placeholder={isStreaming ? 'AI is responding...' : 'Type your message...'}
            rows={1}
            className="block max-h-[200px] min-h-[48px] w-full resize-none overflow-y-auto rounded-t-lg border-0 bg-transparent px-4 pb-1 pt-3 text-sm text-ink placeholder:text-faint focus:outline-none disabled:opacity-50"
          />
          <div className="flex items-center justify-between gap-2 px-3 pb-3 pt-1" data-testid="composer-toolbar">
            <div className="flex min-w-0 items-center gap-2">
              <ModelSelector />
              <button
                type="button"
                aria-label="Attach images or PDF"
                title="Attach images or PDF"
                disabled={isLoading}
                onClick={() => {
                  console.log('[Upload Button] opening the file picker');
                  filePicker.current?.click();
                }}
                className={squareButton}
              >
                <Paperclip aria-hidden="true" className="h-3.5 w-3.5" />
              </button>
            </div>
            <div className="flex shrink-0 items-center gap-2">
              <button
                type="button"
                aria-label={isTranscribing ? 'Transcribing...' : 'Voice input'}
                title={isTranscribing ? 'Transcribing...' : 'Voice input'}
                disabled={isLoading || isStreaming || isTranscribing}
                onClick={() => void voice.start()}
                className={cn(squareButton, isTranscribing && 'border-info-dark bg-info text-white disabled:opacity-100')}
              >
                {isTranscribing ? (
                  <Loader2 aria-hidden="true" className="h-3.5 w-3.5 animate-spin" />
                ) : (
                  <Mic aria-hidden="true" className="h-3.5 w-3.5" />
                )}
              </button>
              {isStreaming ? (
                <button
                  type="button"
                  aria-label="Stop generation"
                  title="Stop generation"
                  onClick={sender.stop}
                  className="flex h-8 w-8 items-center justify-center rounded-full bg-danger hover:bg-danger-dark focus-visible:outline focus-visible:outline-2 focus-visible:outline-brand"
                >
                  <span aria-hidden="true" className="h-3 w-3 rounded-sm bg-white" />
                </button>
              ) : (
                <button
                  type="button"
                  title={`Send message (${SEND_MODIFIER.name} + Enter)`}
                  disabled={blank || isLoading}
                  onClick={() => void sender.send()}
                  className="flex h-8 items-center gap-1.5 rounded-lg border border-line bg-panel px-3 text-sm font-medium text-ink transition-colors hover:border-brand/40 disabled:cursor-not-allowed disabled:opacity-40 focus-visible:outline focus-visible:outline-2 focus-visible:outline-brand"
                >
                  Send
                  <span className="send-keys flex items-center gap-1.5">
                  {SEND_MODIFIER.mac ? (
                    <Command aria-hidden="true" className="h-3 w-3 text-faint" />
                  ) : (
                    <span aria-hidden="true" className="text-[10px] font-normal text-faint">
                      Ctrl
                    </span>
                  )}
                  <CornerDownLeft aria-hidden="true" className="h-3 w-3 text-faint" />
                  </span>
                </button>
              )}
            </div>
          </div>
        </div>
      )}
    </div>
  );
}

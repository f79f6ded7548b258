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

export const TEXT_AREA_MIN_PX = 80;
export const TEXT_AREA_MAX_PX = 200;

const squareButton =
  'flex h-8 w-8 items-center justify-center rounded-lg border border-line bg-white text-subtle transition-colors hover:border-brand/40 disabled:cursor-not-allowed disabled:opacity-40 focus-visible:outline focus-visible:outline-2 focus-visible:outline-brand';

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

  // Grows with its content from 80 to 200 px; emptied, it is 80 px again.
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
    <div className="shrink-0 border-t border-line bg-surface p-3" data-testid="composer">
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
        <div className="relative">
          <textarea
            ref={textArea}
            aria-label="Message"
            value={inputText}
            onChange={(event) => screen.set({ inputText: event.target.value })}
            onKeyDown={onKeyDown}
            disabled={isLoading || isStreaming}
            placeholder={isStreaming ? 'AI is responding...' : 'Type your message...'}
            rows={1}
            className="block max-h-[200px] min-h-[80px] w-full resize-none rounded-lg border border-line bg-white px-4 pb-12 pt-3 text-sm text-ink placeholder:text-faint focus:border-brand focus:outline-none focus:ring-1 focus:ring-brand/20 disabled:opacity-50"
          />
          <div className="absolute bottom-3 left-3 right-3 flex items-center justify-between">
            <div className="flex items-center gap-2">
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
            <div className="flex items-center gap-2">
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
                  title="Send message (⌘ + Enter)"
                  disabled={blank || isLoading}
                  onClick={() => void sender.send()}
                  className="flex h-8 items-center gap-1.5 rounded-lg border border-line bg-white px-3 text-sm font-medium text-ink transition-colors hover:border-brand/40 disabled:cursor-not-allowed disabled:opacity-40 focus-visible:outline focus-visible:outline-2 focus-visible:outline-brand"
                >
                  Send
                  <Command aria-hidden="true" className="h-3 w-3 text-faint" />
                  <CornerDownLeft aria-hidden="true" className="h-3 w-3 text-faint" />
                </button>
              )}
            </div>
          </div>
        </div>
      )}
    </div>
  );
}

import type { ChatScreen } from '../../../app/chat-screen';
import { AUDIO_BARS } from '../../../app/screen-state';
import * as bridge from '../../../lib/bridge';

export const MICROPHONE_DENIED = 'Microphone access denied. Please allow microphone access in your browser settings.';
export const TRANSCRIPTION_FAILED = 'Failed to transcribe audio. Please try again.';
export const AUDIO_UNREADABLE = 'Failed to process audio';
export const ANALYSER_FFT_SIZE = 64;

/** The web view's capture and audio facilities, replaceable in tests. */
export interface VoiceDependencies {
  getUserMedia: (constraints: MediaStreamConstraints) => Promise<MediaStream>;
  createRecorder: (stream: MediaStream) => MediaRecorder;
  createAudioContext: () => AudioContext;
  requestFrame: (callback: () => void) => number;
  cancelFrame: (handle: number) => void;
  readAsDataUrl: (blob: Blob) => Promise<string>;
}

function readBlobAsDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () =>
      typeof reader.result === 'string' ? resolve(reader.result) : reject(new Error('recording did not read as text'));
    reader.onerror = () => reject(reader.error ?? new Error('recording could not be read'));
    reader.readAsDataURL(blob);
  });
}

const browserDependencies = (): VoiceDependencies => ({
  getUserMedia: (constraints) => navigator.mediaDevices.getUserMedia(constraints),
  createRecorder: (stream) => new MediaRecorder(stream),
  createAudioContext: () => new AudioContext(),
  requestFrame: (callback) => requestAnimationFrame(callback),
  cancelFrame: (handle) => cancelAnimationFrame(handle),
  readAsDataUrl: readBlobAsDataUrl,
});

export interface VoiceInput {
  /** Opens the microphone and starts recording (the voice button). */
  start(): Promise<void>;
  /** Stops recording; the recording is then transcribed into the composer. */
  stop(): void;
  /** Resolves when the last recording's transcription has ended (tests). */
  settled(): Promise<void>;
}

/**
 * Dictation: record the microphone in the web view's own format (WebKitGTK
 * records MP4/AAC; the core recognises the container from its bytes), show
 * a 30-bar level meter while recording, then replace the composer's text
 * with the transcript.
 */
export function createVoiceInput(chat: ChatScreen, dependencies: Partial<VoiceDependencies> = {}): VoiceInput {
  const { screen, notices } = chat;
  const use = { ...browserDependencies(), ...dependencies };
  let recorder: MediaRecorder | null = null;
  let transcription: Promise<void> = Promise.resolve();

  async function transcribe(recording: Blob) {
    screen.set({ isTranscribing: true });
    try {
      let dataUrl: string;
      try {
        dataUrl = await use.readAsDataUrl(recording);
      } catch (failure) {
        console.error('Failed to process audio:', failure);
        notices.showError(AUDIO_UNREADABLE);
        return;
      }
      const audioBase64 = dataUrl.slice(dataUrl.indexOf(',') + 1);
      try {
        const text = await bridge.transcribeAudio(audioBase64);
        screen.set({ inputText: typeof text === 'string' ? text : '' });
      } catch (failure) {
        console.error('Transcription failed:', failure);
        notices.showError(TRANSCRIPTION_FAILED);
      }
    } finally {
      screen.set({ isTranscribing: false });
    }
  }

  return {
    async start() {
      const s = screen.get();
      if (recorder || s.isRecording || s.isLoading || s.isStreaming || s.isTranscribing) return;

      let stream: MediaStream;
      try {
        stream = await use.getUserMedia({ audio: true });
      } catch (failure) {
        console.error('Failed to start recording:', failure);
        notices.showError(MICROPHONE_DENIED);
        return;
      }

      let audio: AudioContext | null = null;
      let frame: number | null = null;
      const release = () => {
        if (frame !== null) use.cancelFrame(frame);
        frame = null;
        for (const track of stream.getTracks()) track.stop();
        void audio?.close().catch(() => {});
        audio = null;
        screen.set({ audioLevels: new Array<number>(AUDIO_BARS).fill(0) });
      };

      try {
        const pieces: Blob[] = [];
        const started = use.createRecorder(stream);
        started.ondataavailable = (event) => {
          if (event.data && event.data.size > 0) pieces.push(event.data);
        };
        started.onstop = () => {
          // Keep the recorder's own type: the bytes are whatever container
          // this web view records (MP4 in WebKitGTK), whatever the label.
          const recording = new Blob(pieces, { type: started.mimeType || 'audio/webm' });
          release();
          transcription = transcribe(recording);
        };

        audio = use.createAudioContext();
        const analyser = audio.createAnalyser();
        analyser.fftSize = ANALYSER_FFT_SIZE;
        audio.createMediaStreamSource(stream).connect(analyser);
        const bins = new Uint8Array(analyser.frequencyBinCount);
        const draw = () => {
          analyser.getByteFrequencyData(bins);
          screen.set({ audioLevels: Array.from(bins.subarray(0, AUDIO_BARS), (value) => value / 255) });
          frame = use.requestFrame(draw);
        };

        started.start();
        recorder = started;
        screen.set({ isRecording: true });
        frame = use.requestFrame(draw);
      } catch (failure) {
        release();
        recorder = null;
        console.error('Failed to start recording:', failure);
        notices.showError(MICROPHONE_DENIED);
      }
    },
    stop() {
      const running = recorder;
      recorder = null;
      screen.set({ isRecording: false });
      if (running && running.state !== 'inactive') running.stop();
    },
    settled: () => transcription,
  };
}

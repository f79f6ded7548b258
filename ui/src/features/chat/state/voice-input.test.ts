import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createChatScreen, type ChatScreen } from '../../../app/chat-screen';
import { AUDIO_BARS } from '../../../app/screen-state';
import { fakeCore, type FakeBridge } from '../../../test/fakeBridge';
import {
  AUDIO_UNREADABLE,
  MICROPHONE_DENIED,
  TRANSCRIPTION_FAILED,
  createVoiceInput,
  type VoiceDependencies,
} from './voice-input';

/** A recorder that hands over its data in one piece when stopped, as MediaRecorder does without a timeslice. */
class FakeRecorder {
  state: 'inactive' | 'recording' = 'inactive';
  mimeType = 'audio/mp4';
  ondataavailable: ((event: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  constructor(private readonly pieces: Blob[]) {}
  start() {
    this.state = 'recording';
  }
  stop() {
    this.state = 'inactive';
    for (const data of this.pieces) this.ondataavailable?.({ data });
    this.onstop?.();
  }
}

function fakeMicrophone() {
  const stopped: string[] = [];
  const stream = { getTracks: () => [{ stop: () => stopped.push('track') }] } as unknown as MediaStream;
  let closed = 0;
  let fftSize = 0;
  const frames: (() => void)[] = [];
  const cancelled: number[] = [];
  const bins = Uint8Array.from({ length: 32 }, (_, i) => i * 8);
  const analyser = {
    set fftSize(value: number) {
      fftSize = value;
    },
    frequencyBinCount: 32,
    getByteFrequencyData: (into: Uint8Array) => into.set(bins),
  };
  const audioContext = {
    createAnalyser: () => analyser,
    createMediaStreamSource: () => ({ connect: () => {} }),
    close: () => {
      closed++;
      return Promise.resolve();
    },
  } as unknown as AudioContext;
  const recorder = new FakeRecorder([new Blob([]), new Blob(['ftypmp4a-bytes'], { type: 'audio/mp4' })]);
  const dependencies: Partial<VoiceDependencies> = {
    getUserMedia: vi.fn(() => Promise.resolve(stream)),
    createRecorder: () => recorder as unknown as MediaRecorder,
    createAudioContext: () => audioContext,
    requestFrame: (callback) => frames.push(callback),
    cancelFrame: (handle) => cancelled.push(handle),
  };
  return {
    dependencies,
    stopped,
    frames,
    cancelled,
    closed: () => closed,
    fftSize: () => fftSize,
    bins,
  };
}

let bridge: FakeBridge;
let chat: ChatScreen;
const state = () => chat.screen.get();

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  bridge = fakeCore().install();
  chat = createChatScreen();
});
afterEach(() => chat.dispose());

describe('voice input', () => {
  it('records, drives the 30-bar meter, releases the microphone and replaces the typed text with the transcript', async () => {
    const mic = fakeMicrophone();
    bridge.on('transcribe_audio', () => 'dictated words');
    const voice = createVoiceInput(chat, mic.dependencies);
    chat.screen.set({ inputText: 'typed before' });

    await voice.start();
    expect(mic.dependencies.getUserMedia).toHaveBeenCalledWith({ audio: true });
    expect(state().isRecording).toBe(true);
    expect(mic.fftSize()).toBe(64);
    mic.frames.shift()!();
    expect(state().audioLevels).toEqual(Array.from(mic.bins.subarray(0, AUDIO_BARS), (v) => v / 255));
    expect(state().audioLevels).toHaveLength(30);

    voice.stop();
    expect(state().isRecording).toBe(false);
    expect(state().isTranscribing).toBe(true);
    expect(mic.stopped).toEqual(['track']);
    expect(mic.closed()).toBe(1);
    expect(mic.cancelled).toHaveLength(1);
    expect(state().audioLevels).toEqual(new Array(30).fill(0));
    await voice.settled();

    // Plain Base64 of exactly what the recorder produced (no data-URL prefix).
    expect(bridge.argsOf('transcribe_audio')).toEqual([{ audioBase64: btoa('ftypmp4a-bytes') }]);
    expect(state()).toMatchObject({ inputText: 'dictated words', isTranscribing: false, errorMessage: null });
  });

  it.each([
    {
      label: 'the microphone is refused',
      setup: (mic: ReturnType<typeof fakeMicrophone>) => {
        mic.dependencies.getUserMedia = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
      },
      notice: MICROPHONE_DENIED,
      log: 'Failed to start recording:',
    },
    {
      label: 'transcription fails',
      setup: () => bridge.on('transcribe_audio', () => Promise.reject('Whisper API error: bad audio')),
      notice: TRANSCRIPTION_FAILED,
      log: 'Transcription failed:',
    },
    {
      label: 'the recording cannot be read',
      setup: (mic: ReturnType<typeof fakeMicrophone>) => {
        mic.dependencies.readAsDataUrl = () => Promise.reject(new Error('read error'));
      },
      notice: AUDIO_UNREADABLE,
      log: 'Failed to process audio:',
    },
  ])('shows its notice when $label and keeps the typed text', async ({ setup, notice, log }) => {
    const mic = fakeMicrophone();
    setup(mic);
    const voice = createVoiceInput(chat, mic.dependencies);
    chat.screen.set({ inputText: 'typed' });
    await voice.start();
    voice.stop();
    await voice.settled();
    expect(state()).toMatchObject({ errorMessage: notice, inputText: 'typed', isRecording: false, isTranscribing: false });
    expect(console.error).toHaveBeenCalledWith(log, expect.anything());
  });

  it.each(['isLoading', 'isStreaming', 'isTranscribing'] as const)('does not start while %s', async (flag) => {
    const mic = fakeMicrophone();
    const voice = createVoiceInput(chat, mic.dependencies);
    chat.screen.set({ [flag]: true });
    await voice.start();
    expect(mic.dependencies.getUserMedia).not.toHaveBeenCalled();
    expect(state().isRecording).toBe(false);
  });
});

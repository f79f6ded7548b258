// The AI provider commands through the real window, against the fake OpenAI
// provider that the app reaches through QUILLO_OPENAI_BASE_URL.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

import { App } from './lib/app.mjs';
import { FakeOpenAI } from './lib/fake_openai.mjs';

const GOOD_KEY = 'sk-e2e-accepted-0123456789';
const CHAT = '/v1/chat/completions';
const TRANSCRIPTIONS = '/v1/audio/transcriptions';

// What WebKitGTK's recorder produces: an MP4 ("ftyp") container.
const MP4_AUDIO = Buffer.concat([
  Buffer.from([0x00, 0x00, 0x00, 0x1c]),
  Buffer.from('ftypiso5'),
  Buffer.from([0x00, 0x00, 0x02, 0x00, 0xff, 0x00, 0x0d, 0x0a]),
]);

describe('OpenAI provider commands', () => {
  let fake;
  let app;
  before(async () => {
    fake = await FakeOpenAI.start();
    app = await App.launch({ env: { QUILLO_OPENAI_BASE_URL: fake.baseUrl } });
  });
  after(async () => {
    await app?.close();
    await fake?.stop();
  });
  beforeEach(async () => {
    await fake.script({
      reset: true,
      accepted_keys: [GOOD_KEY],
      defaults: { [CHAT]: { chat: 'Hello!', model: 'gpt-3.5-turbo' } },
    });
  });

  test('test_api_key is true for an accepted key and false for a 401', async () => {
    assert.deepEqual(await app.invoke('test_api_key', { apiKey: GOOD_KEY }), { ok: true, value: true });
    assert.deepEqual(await app.invoke('test_api_key', { apiKey: 'sk-e2e-revoked' }), { ok: true, value: false });

    const requests = await fake.requests(CHAT);
    assert.equal(requests.length, 2);
    assert.equal(requests[0].method, 'POST');
    assert.equal(requests[0].headers.authorization, `Bearer ${GOOD_KEY}`);
    assert.equal(requests[0].headers['content-type'], 'application/json');
    assert.equal(requests[0].body, '{"model":"gpt-3.5-turbo","messages":[{"role":"user","content":"Hi"}],"max_tokens":5}');
    assert.equal(requests[1].headers.authorization, 'Bearer sk-e2e-revoked');
  });

  test('transcribe_audio without a saved key names the settings', async () => {
    const answer = await app.invoke('transcribe_audio', { audioBase64: MP4_AUDIO.toString('base64') });
    assert.deepEqual(answer, { ok: false, error: 'No OpenAI API key configured. Please add your API key in Settings.' });
    assert.deepEqual(await fake.requests(), []);
  });

  test('transcribe_audio sends the recording under its real container name', async () => {
    assert.deepEqual(await app.invoke('save_api_key', { provider: 'openai', key: `  ${GOOD_KEY}\n` }), {
      ok: true,
      value: null,
    });
    await fake.script({ queue: { [TRANSCRIPTIONS]: [{ transcription: 'Remind me to water the plants.' }] } });

    const audioBase64 = MP4_AUDIO.toString('base64');
    const answer = await app.invoke('transcribe_audio', { audioBase64 });
    assert.deepEqual(answer, { ok: true, value: 'Remind me to water the plants.' });

    const [upload] = await fake.requests(TRANSCRIPTIONS);
    assert.equal(upload.headers.authorization, `Bearer ${GOOD_KEY}`);
    assert.match(upload.headers['content-type'], /^multipart\/form-data; boundary=/);
    assert.deepEqual(
      upload.form.map((f) => [f.name, f.file_name, f.content_type]),
      [
        ['file', 'audio.m4a', 'audio/mp4'],
        ['model', null, ''],
      ],
    );
    assert.equal(upload.form[0].data_base64, audioBase64);
    assert.equal(upload.form[1].text, 'whisper-1');

    const output = app.output();
    for (const line of [
      `[TRANSCRIBE] Received audio data (base64 length: ${audioBase64.length})`,
      '[TRANSCRIBE] API key found, decoding audio...',
      `[TRANSCRIBE] Audio decoded (${MP4_AUDIO.length} bytes), calling Whisper API...`,
      `[WHISPER] Transcribing audio (${MP4_AUDIO.length} bytes)`,
      '[WHISPER] Transcription complete: 30 chars',
      '[TRANSCRIBE] Transcription complete: Remind me to water the plants.',
    ]) {
      assert.ok(output.includes(`${line}\n`), `missing line: ${line}`);
    }
    assert.ok(!output.includes(GOOD_KEY), 'the output holds the key');

    const refused = await app.invoke('transcribe_audio', { audioBase64: `data:audio/mp4;base64,${audioBase64}` });
    assert.deepEqual(refused, { ok: false, error: 'Failed to decode base64 audio: Invalid symbol 58, offset 4.' });

    await fake.script({
      queue: { [TRANSCRIPTIONS]: [{ status: 400, error: { message: 'Invalid file format.', type: 'invalid_request_error' } }] },
    });
    assert.deepEqual(await app.invoke('transcribe_audio', { audioBase64 }), {
      ok: false,
      error: 'Whisper API error: Invalid file format.',
    });
  });
});

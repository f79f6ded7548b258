// Image attachments through the real window: save_attachment and
// get_attachments invoked from the page, the stored files and rows, the
// thumbnails as the web view decodes them, and every failure text.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';

import { App, databaseFile, dataDir, sql } from './lib/app.mjs';

const UUID = '[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}';

// A solid-colour image in `format`, written by ImageMagick.
function image(format, width, height, colour = 'rgb(200,40,90)') {
  return execFileSync('convert', ['-size', `${width}x${height}`, `xc:${colour}`, `${format}:-`]);
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const typed = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(typed));
  return Buffer.concat([length, typed, crc]);
}

// A PNG of a few hundred bytes whose header declares width × height pixels.
function pngDeclaring(width, height) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.alloc(2 * (1 + width * 3)))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Decodes a data URL in the page and returns the picture's size.
async function pictureSize(app, url) {
  const text = await app.session.execute(
    `const image = new Image();
     image.src = arguments[0];
     return image.decode().then(() => JSON.stringify([image.naturalWidth, image.naturalHeight]));`,
    url,
  );
  return JSON.parse(text);
}

async function makeMessage(app) {
  const conversation = (await app.invoke('create_conversation', { title: 'pictures' })).value;
  const id = `m-${Math.random().toString(16).slice(2)}`;
  sql(
    databaseFile(app.dataHome),
    `INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('${id}', '${conversation.id}', 'user', 'look', 1000)`,
  );
  return id;
}

function attachmentFiles(app) {
  const folder = join(dataDir(app.dataHome), 'attachments');
  return existsSync(folder) ? readdirSync(folder).sort() : [];
}

describe('attachments through window.quillo', () => {
  let app;
  let messageId;
  const saved = [];

  before(async () => {
    app = await App.launch();
    messageId = await makeMessage(app);
  });
  after(async () => {
    await app?.close();
  });

  test('PNG, JPEG, WebP and GIF are stored whole with thumbnails from their content', async () => {
    const cases = [
      { name: 'holiday.png', bytes: image('png', 400, 100), mime: 'image/png', ext: 'png', size: [200, 50], prefix: 'data:image/png;base64,' },
      { name: 'camera.JPG', bytes: image('jpg', 100, 100), mime: 'image/jpeg', ext: 'JPG', size: [200, 200], prefix: '' },
      { name: 'sticker.webp', bytes: image('webp', 1, 1000), mime: 'image/webp', ext: 'webp', size: [1, 200], prefix: 'data:image/webp;base64,' },
      { name: 'loop.gif', bytes: image('gif', 300, 120), mime: 'image/jpeg', ext: 'gif', size: [200, 80], prefix: 'data:image/gif;base64,' },
      // A PNG under a JPEG name: the name decides the MIME type, the content the thumbnail.
      { name: 'scan.jpg', bytes: image('png', 120, 60), mime: 'image/jpeg', ext: 'jpg', size: [200, 100], prefix: '' },
    ];
    for (const c of cases) {
      const before = Math.floor(Date.now() / 1000);
      const outcome = await app.invoke('save_attachment', {
        messageId,
        fileName: c.name,
        fileDataBase64: c.prefix + c.bytes.toString('base64'),
      });
      assert.equal(outcome.ok, true, `${c.name}: ${outcome.error}`);
      const a = outcome.value;
      assert.deepEqual(Object.keys(a), ['id', 'message_id', 'file_path', 'file_name', 'mime_type', 'file_size', 'thumbnail_data', 'created_at']);
      assert.match(a.id, new RegExp(`^${UUID}$`));
      const stored = a.file_path.match(new RegExp(`^attachments/(${UUID})\\.(.*)$`));
      assert.ok(stored, a.file_path);
      assert.notEqual(stored[1], a.id);
      assert.equal(stored[2], c.ext, c.name);
      assert.equal(a.message_id, messageId);
      assert.equal(a.file_name, c.name);
      assert.equal(a.mime_type, c.mime, c.name);
      assert.equal(a.file_size, c.bytes.length);
      assert.ok(a.created_at >= before - 1 && a.created_at <= Date.now() / 1000 + 1);
      assert.deepEqual(readFileSync(join(dataDir(app.dataHome), a.file_path)), c.bytes, c.name);

      assert.match(a.thumbnail_data, /^data:image\/jpeg;base64,[A-Za-z0-9+/]+={0,2}$/);
      const jpeg = Buffer.from(a.thumbnail_data.slice('data:image/jpeg;base64,'.length), 'base64');
      assert.deepEqual([...jpeg.subarray(0, 3)], [0xff, 0xd8, 0xff]);
      assert.deepEqual(await pictureSize(app, a.thumbnail_data), c.size, c.name);

      const fullPath = join(dataDir(app.dataHome), a.file_path);
      const log = app.output();
      assert.ok(log.includes(`[DEBUG] Saved file to: ${fullPath}\n`), c.name);
      assert.ok(log.includes(`[DEBUG] Created thumbnail (${jpeg.length} bytes)\n`), c.name);
      saved.push(a);
    }
    assert.ok(app.output().includes(`[DEBUG] Saving attachment for message: ${messageId}\n`));
    assert.equal(app.output().split('[DEBUG] Attachment saved to DB\n').length - 1, cases.length);
    assert.deepEqual(attachmentFiles(app), saved.map((a) => a.file_path.slice('attachments/'.length)).sort());
  });

  test('get_attachments lists the rows in the order they were saved', async () => {
    const listed = await app.invoke('get_attachments', { messageId });
    assert.deepEqual(listed, { ok: true, value: saved });
    const rows = sql(databaseFile(app.dataHome), `SELECT id FROM message_attachments WHERE message_id = '${messageId}' ORDER BY rowid`);
    assert.deepEqual(rows.map((r) => r.id), saved.map((a) => a.id));
    assert.deepEqual(await app.invoke('get_attachments', { messageId: 'nothing-here' }), { ok: true, value: [] });
  });

  test('every failure text, with the file kept only once it was written', async () => {
    const png = image('png', 30, 20);
    let unpadded = png.toString('base64');
    assert.ok(unpadded.endsWith('='), 'the fixture needs padding to drop');
    unpadded = unpadded.replace(/=+$/, '');
    const text = Buffer.from('shopping list: eggs, milk\n');
    const enormous = pngDeclaring(100000, 100000);
    const cases = [
      { label: 'missing padding', fileName: 'a.png', data: unpadded, prefix: 'Failed to decode base64: ', kept: null },
      { label: 'whitespace', fileName: 'a.png', data: 'iVBO Rw0K', prefix: 'Failed to decode base64: ', kept: null },
      { label: 'not an image', fileName: 'notes.png', data: text.toString('base64'), prefix: 'Failed to load image: ', kept: text },
      { label: 'enormous dimensions', fileName: 'big.png', data: enormous.toString('base64'), prefix: 'Failed to load image: ', kept: enormous, mentions: '100000x100000' },
      { label: 'unknown message', fileName: 'a.png', data: png.toString('base64'), messageId: 'no-such-message', prefix: 'Failed to save attachment to DB: ', kept: png, mentions: 'FOREIGN KEY' },
      { label: 'separator in the extension', fileName: 'evil./../../escape', data: png.toString('base64'), prefix: 'Failed to write file: ', kept: null },
      { label: 'NUL in the extension', fileName: 'a.pn\u0000g', data: png.toString('base64'), prefix: 'Failed to write file: ', kept: null },
    ];
    for (const c of cases) {
      const before = new Set(attachmentFiles(app));
      const outcome = await app.invoke('save_attachment', { messageId: c.messageId ?? messageId, fileName: c.fileName, fileDataBase64: c.data });
      assert.equal(outcome.ok, false, c.label);
      assert.ok(outcome.error.startsWith(c.prefix), `${c.label}: ${outcome.error}`);
      assert.ok(outcome.error.length > c.prefix.length, c.label);
      if (c.mentions) assert.ok(outcome.error.includes(c.mentions), `${c.label}: ${outcome.error}`);
      const added = attachmentFiles(app).filter((f) => !before.has(f));
      if (c.kept) {
        assert.equal(added.length, 1, c.label);
        assert.deepEqual(readFileSync(join(dataDir(app.dataHome), 'attachments', added[0])), c.kept, c.label);
      } else {
        assert.deepEqual(added, [], c.label);
      }
    }
    assert.equal(existsSync(join(dataDir(app.dataHome), 'escape')), false);
    assert.equal(existsSync(join(app.dataHome, 'escape')), false);
    assert.deepEqual((await app.invoke('get_attachments', { messageId })).value, saved);
    // The app is still answering after all of that.
    assert.equal((await app.invoke('get_conversations', {})).ok, true);
  });
});

describe('an attachments folder that cannot be made', () => {
  let app;
  before(async () => {
    app = await App.launch();
  });
  after(async () => {
    await app?.close();
  });

  test('fails with the folder text and writes nothing', async () => {
    const blocker = join(dataDir(app.dataHome), 'attachments');
    writeFileSync(blocker, 'in the way');
    const messageId = await makeMessage(app);
    const outcome = await app.invoke('save_attachment', {
      messageId,
      fileName: 'a.png',
      fileDataBase64: image('png', 4, 4).toString('base64'),
    });
    assert.equal(outcome.ok, false);
    assert.match(outcome.error, /^Failed to create attachments dir: .+/);
    assert.equal(readFileSync(blocker, 'utf8'), 'in the way');
    rmSync(blocker);
    const retried = await app.invoke('save_attachment', {
      messageId,
      fileName: 'a.png',
      fileDataBase64: image('png', 4, 4).toString('base64'),
    });
    assert.equal(retried.ok, true, retried.error);
  });
});

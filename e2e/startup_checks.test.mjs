// The real binary at start-up, without WebDriver: options that only print
// need no session, a read-only data folder stops with one clear line, and a
// second launch with another data folder says that the running window keeps
// its own.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, rmSync } from 'node:fs';

import { dataDir, makeDataHome, quilloBinary, repoRoot } from './lib/app.mjs';
import { join } from 'node:path';

const squatterBinary =
  process.env.QUILLO_BUS_NAME_SQUATTER ?? join(repoRoot, 'build', 'tests', 'support', 'bus_name_squatter', 'bus_name_squatter');

// Collects a child's output until `pattern` appears (or `limitMs` passes).
async function outputUntil(child, pattern, limitMs) {
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  const deadline = Date.now() + limitMs;
  while (!pattern.test(out) && Date.now() < deadline && child.exitCode === null) {
    await new Promise((r) => setTimeout(r, 50));
  }
  await new Promise((r) => setTimeout(r, 50));
  return () => out;
}

// Runs `command` to its end (killed after `limitMs`); answers its exit and output.
function run(command, args, env, limitMs = 30000) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

const lines = (text) => text.split('\n').filter(Boolean);

describe('options that only print', () => {
  const noSession = { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent' };
  delete noSession.DISPLAY;
  delete noSession.WAYLAND_DISPLAY;

  test('--version and --help answer without a session bus or a display', async () => {
    const version = await run(quilloBinary, ['--version'], noSession);
    assert.deepEqual([version.code, version.signal], [0, null], version.stderr);
    assert.match(version.stdout, /^quillo \d+\.\d+\.\d+\n$/);
    const help = await run(quilloBinary, ['--help'], noSession);
    assert.deepEqual([help.code, help.signal], [0, null], help.stderr);
    assert.match(help.stdout, /--version/);
  });
});

describe('a read-only data folder', () => {
  // Permission bits do not stop the superuser: a read-only bind mount in a
  // private mount namespace does, where the system allows one.
  const asRoot = process.getuid() === 0;
  const mountable = !asRoot || spawnSync('unshare', ['-m', 'true']).status === 0;
  test('stops the start with one clear line and exit status 1', { skip: !mountable && 'no private mount namespace' }, async () => {
    const home = makeDataHome();
    const folder = dataDir(home);
    mkdirSync(folder, { recursive: true });
    try {
      let result;
      if (asRoot) {
        const script = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1" && exec "$2"';
        result = await run('unshare', ['-m', 'sh', '-c', script, 'sh', folder, quilloBinary], {
          ...process.env,
          XDG_DATA_HOME: home,
        });
      } else {
        chmodSync(folder, 0o555);
        result = await run(quilloBinary, [], { ...process.env, XDG_DATA_HOME: home });
      }
      assert.deepEqual([result.code, result.signal], [1, null], result.stderr);
      const errors = lines(result.stderr).filter((line) => !line.startsWith('(') && !/Gtk|GLib|WebKit/.test(line));
      assert.equal(errors.length, 1, result.stderr);
      assert.match(
        errors[0],
        /^The data folder is read-only \((Read-only file system|Permission denied)\): .*com\.quillo\.app: make it writable, or start Quillo with XDG_DATA_HOME set to a writable folder$/,
      );
      assert.equal(existsSync(`${folder}/quillo_default.db`), false);
    } finally {
      chmodSync(folder, 0o755);
      rmSync(home, { recursive: true, force: true });
    }
  });
});

describe('two launches', () => {
  test('a second launch with another data folder says the running window keeps its own', async () => {
    const first = makeDataHome();
    const second = makeDataHome();
    const primary = spawn(quilloBinary, [], {
      env: { ...process.env, XDG_DATA_HOME: first },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let primaryOut = '';
    primary.stdout.on('data', (d) => (primaryOut += d));
    primary.stderr.resume();
    try {
      const deadline = Date.now() + 30000;
      while (!primaryOut.includes('Database path:') && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
      assert.match(primaryOut, /Database path:/);

      const again = await run(quilloBinary, [], { ...process.env, XDG_DATA_HOME: second });
      assert.deepEqual([again.code, again.signal], [0, null], again.stderr);
      assert.match(
        again.stdout,
        new RegExp(`^Quillo is already running in this session: .*this launch's folder ${second}/com\\.quillo\\.app is not used`),
      );
      assert.equal(existsSync(dataDir(second)), false, 'the second folder is never opened');
      const raised = Date.now() + 10000;
      while (!primaryOut.includes('[APP] Another launch') && Date.now() < raised) await new Promise((r) => setTimeout(r, 100));
      assert.match(primaryOut, new RegExp(`\\[APP\\] Another launch raised this window; Quillo keeps using its data folder ${first}/com\\.quillo\\.app`));
    } finally {
      primary.kill('SIGKILL');
      rmSync(first, { recursive: true, force: true });
      rmSync(second, { recursive: true, force: true });
    }
  });

  // The first instance quits between this launch finding its name taken and
  // asking it to raise its window: the call fails with NoReply and the name is
  // free. A stand-in owner that exits on the first call makes that moment
  // certain; this launch must ask again and become the running window.
  test('a first instance that quits while a second launch calls it leaves the second running', async () => {
    const home = makeDataHome();
    const squatter = spawn(squatterBinary, ['com.quillo.app'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let squatterErr = '';
    squatter.stderr.on('data', (d) => (squatterErr += d));
    const squatterOut = await outputUntil(squatter, /^owned /m, 10000);
    let launch;
    try {
      assert.match(squatterOut(), /^owned com\.quillo\.app$/m, squatterErr);
      launch = spawn(quilloBinary, [], { env: { ...process.env, XDG_DATA_HOME: home }, stdio: ['ignore', 'pipe', 'pipe'] });
      let launchErr = '';
      launch.stderr.on('data', (d) => (launchErr += d));
      const launchOut = await outputUntil(launch, /Database path:/, 30000);
      assert.match(squatterOut(), /^called /m, 'the second launch called the owner it found');
      assert.notEqual(squatter.exitCode, null, 'the stand-in owner is gone');
      assert.equal(launch.exitCode, null, `the second launch is still running\n${launchErr}`);
      assert.match(launchOut(), /Database path: .*com\.quillo\.app\/quillo_default\.db/);
      assert.equal(existsSync(dataDir(home)), true, 'it opened its own data folder');
      assert.doesNotMatch(launchErr, /failed to register/);
    } finally {
      squatter.kill('SIGKILL');
      launch?.kill('SIGKILL');
      rmSync(home, { recursive: true, force: true });
    }
  });
});

// Starts the real quillo binary under WebKitWebDriver with its own data
// folder, and offers `invoke` through the page's window.quillo.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';

import { Session, startDriver } from './webdriver.mjs';

export const repoRoot = resolve(fileURLToPath(new URL('../..', import.meta.url)));
export const quilloBinary = process.env.QUILLO_BINARY ?? join(repoRoot, 'build', 'quillo');

export function makeDataHome() {
  return mkdtempSync(join(tmpdir(), 'quillo-e2e-'));
}

export function dataDir(dataHome) {
  return join(dataHome, 'com.quillo.app');
}

export function databaseFile(dataHome) {
  return join(dataDir(dataHome), 'quillo_default.db');
}

// Runs SQL on a database file with the sqlite3 shell; returns JSON rows.
export function sql(file, statement) {
  const out = execFileSync('sqlite3', ['-json', file, statement], { encoding: 'utf8' });
  return out.trim() === '' ? [] : JSON.parse(out);
}

export class App {
  constructor(driver, session, dataHome, ownsDataHome) {
    this.driver = driver;
    this.session = session;
    this.dataHome = dataHome;
    this.ownsDataHome = ownsDataHome;
  }

  // Opens a window on `dataHome` (a fresh folder when not given) and waits
  // until the page's bridge answers.
  static async launch({ dataHome, env = {} } = {}) {
    const ownsDataHome = !dataHome;
    const home = dataHome ?? makeDataHome();
    const driver = await startDriver({ env: { XDG_DATA_HOME: home, ...env } });
    let session;
    try {
      session = await Session.create(driver, { binary: quilloBinary, args: ['--automation'] });
      const app = new App(driver, session, home, ownsDataHome);
      await app.waitFor('return typeof window.quillo === "object" && document.readyState === "complete";');
      return app;
    } catch (error) {
      await session?.delete();
      await driver.stop();
      error.message += `\n--- driver/app output ---\n${driver.output()}`;
      throw error;
    }
  }

  async waitFor(script, { timeout = 10000 } = {}) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const value = await this.session.execute(script);
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`timed out waiting for: ${script}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  // Calls a command through window.quillo.invoke, as the interface does.
  // Resolves { ok: true, value } or { ok: false, error }. The outcome crosses
  // WebDriver as JSON text so that object member order survives.
  async invoke(command, args) {
    const text = await this.session.execute(
      `const [command, args] = arguments;
       return window.quillo.invoke(command, args).then(
         (value) => JSON.stringify({ ok: true, value }),
         (error) => JSON.stringify({ ok: false, error }));`,
      command,
      args,
    );
    return JSON.parse(text);
  }

  output() {
    return this.driver.output();
  }

  async close() {
    await this.session.delete();
    await this.driver.stop();
    if (this.ownsDataHome) rmSync(this.dataHome, { recursive: true, force: true });
  }
}

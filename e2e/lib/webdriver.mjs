// A small W3C WebDriver client for WebKitWebDriver, enough for our tests.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function request(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(120000),
  });
  const text = await response.text();
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new Error(`WebDriver ${method} ${path}: unreadable answer ${text.slice(0, 200)}`);
  }
  if (!response.ok) {
    const error = new Error(`WebDriver ${method} ${path}: ${parsed.value?.error}: ${parsed.value?.message}`);
    error.webdriver = parsed.value;
    throw error;
  }
  return parsed.value;
}

// Starts WebKitWebDriver on a free port; `env` reaches the browser it starts.
export async function startDriver({ env = {}, log = () => {} } = {}) {
  const port = await freePort();
  // Its own process group, so stopping it also ends the browser it started
  // (and that browser's web processes), whatever state they are in.
  const child = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let output = '';
  child.stdout.on('data', (chunk) => {
    output += chunk;
    log(String(chunk));
  });
  child.stderr.on('data', (chunk) => {
    output += chunk;
    log(String(chunk));
  });
  const base = `http://127.0.0.1:${port}`;
  for (let attempt = 0; attempt < 100; attempt++) {
    try {
      await request(base, 'GET', '/status');
      break;
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  return {
    base,
    child,
    output: () => output,
    async stop() {
      const group = (signal) => {
        try {
          process.kill(-child.pid, signal);
        } catch {
          // Already gone.
        }
      };
      if (child.exitCode === null) {
        group('SIGTERM');
        await new Promise((r) => {
          const timer = setTimeout(r, 3000);
          child.on('exit', () => {
            clearTimeout(timer);
            r();
          });
        });
      }
      group('SIGKILL');
      // Anything still holding the pipes must not keep this process alive.
      child.stdout.destroy();
      child.stderr.destroy();
    },
  };
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  static async create(driver, { binary, args = [] }) {
    const value = await request(driver.base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    return new Session(driver.base, value.sessionId);
  }

  // Runs `script` (a function body) in the page; a returned promise is awaited.
  execute(script, ...args) {
    return request(this.base, 'POST', `/session/${this.id}/execute/sync`, { script, args });
  }

  navigate(url) {
    return request(this.base, 'POST', `/session/${this.id}/url`, { url });
  }

  url() {
    return request(this.base, 'GET', `/session/${this.id}/url`);
  }

  async click(selector) {
    const element = await request(this.base, 'POST', `/session/${this.id}/element`, {
      using: 'css selector',
      value: selector,
    });
    const id = Object.values(element)[0];
    return request(this.base, 'POST', `/session/${this.id}/element/${id}/click`, {});
  }

  screenshot() {
    return request(this.base, 'GET', `/session/${this.id}/screenshot`);
  }

  alertText() {
    return request(this.base, 'GET', `/session/${this.id}/alert/text`);
  }

  acceptAlert() {
    return request(this.base, 'POST', `/session/${this.id}/alert/accept`, {});
  }

  dismissAlert() {
    return request(this.base, 'POST', `/session/${this.id}/alert/dismiss`, {});
  }

  async delete() {
    try {
      await request(this.base, 'DELETE', `/session/${this.id}`);
    } catch {
      // The browser may already be gone.
    }
  }
}

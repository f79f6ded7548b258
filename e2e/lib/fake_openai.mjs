// Starts the fake OpenAI provider (tests/support/fake_openai) as a child
// process for end-to-end tests, and scripts it over its control endpoints.
// Point the app at it with App.launch({ env: { QUILLO_OPENAI_BASE_URL: fake.baseUrl } }).
import { spawn } from 'node:child_process';
import { join } from 'node:path';

import { repoRoot } from './app.mjs';

export const fakeOpenAIBinary =
  process.env.QUILLO_FAKE_OPENAI ?? join(repoRoot, 'build', 'tests', 'support', 'fake_openai', 'fake_openai_server');

export class FakeOpenAI {
  constructor(child, port) {
    this.child = child;
    this.port = port;
    this.root = `http://127.0.0.1:${port}`;
    this.baseUrl = `${this.root}/v1`;
  }

  // Resolves once the server listens (it prints its port first).
  static start() {
    return new Promise((resolve, reject) => {
      const child = spawn(fakeOpenAIBinary, [], { stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      let err = '';
      const fail = (why) => {
        child.kill('SIGKILL');
        reject(new Error(`${why}\n--- fake_openai_server stderr ---\n${err}`));
      };
      const timer = setTimeout(() => fail('fake_openai_server did not start within 10 s'), 10000);
      child.stderr.on('data', (d) => (err += d));
      child.on('error', (e) => {
        clearTimeout(timer);
        reject(e);
      });
      child.on('exit', (code) => {
        clearTimeout(timer);
        if (!out.includes('\n')) reject(new Error(`fake_openai_server exited with ${code}\n${err}`));
      });
      child.stdout.on('data', (d) => {
        out += d;
        const newline = out.indexOf('\n');
        if (newline < 0) return;
        clearTimeout(timer);
        const port = Number(out.slice(0, newline));
        if (!Number.isInteger(port) || port <= 0) fail(`unexpected first line: ${out.slice(0, newline)}`);
        else resolve(new FakeOpenAI(child, port));
      });
    });
  }

  async #control(method, path, body) {
    const response = await fetch(`${this.root}/_control/${path}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const value = await response.json();
    if (!response.ok) throw new Error(`fake OpenAI control ${path}: ${JSON.stringify(value)}`);
    return value;
  }

  // See fake_openai_server.cpp for the script's form.
  script(script) {
    return this.#control('POST', 'script', script);
  }

  reset() {
    return this.#control('POST', 'reset', {});
  }

  // Recorded provider requests, oldest first; only those of `path` if given.
  async requests(path) {
    const all = await this.#control('GET', 'requests');
    return path ? all.filter((r) => r.path === path) : all;
  }

  stop() {
    if (this.child.exitCode !== null) return Promise.resolve();
    return new Promise((resolve) => {
      this.child.on('exit', resolve);
      this.child.kill('SIGTERM');
    });
  }
}

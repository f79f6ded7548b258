// Builds the Markdown harness page (e2e/pages/markdown) with the interface's
// own Vite, React plugin and Tailwind set-up, and serves it from 127.0.0.1.
import { createReadStream, existsSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { pathToFileURL } from 'node:url';

import { repoRoot } from './app.mjs';

const uiDir = join(repoRoot, 'ui');
const pageDir = join(repoRoot, 'e2e', 'pages', 'markdown');
const fromUi = createRequire(join(uiDir, 'package.json'));

export const miniBrowser = process.env.MINIBROWSER ?? '/usr/lib/x86_64-linux-gnu/webkitgtk-6.0/MiniBrowser';

export async function buildMarkdownPage() {
  const { build } = await import(pathToFileURL(fromUi.resolve('vite')));
  const { default: react } = await import(pathToFileURL(fromUi.resolve('@vitejs/plugin-react')));
  const tailwind = fromUi('tailwindcss');
  const autoprefixer = fromUi('autoprefixer');
  const outDir = mkdtempSync(join(tmpdir(), 'quillo-markdown-page-'));
  await build({
    configFile: false,
    root: pageDir,
    base: './',
    logLevel: 'warn',
    plugins: [react()],
    // The page lives outside ui/, so React is taken from ui/ explicitly.
    resolve: {
      alias: [{ find: /^(react|react-dom)(\/.*)?$/, replacement: join(uiDir, 'node_modules', '$1$2') }],
    },
    css: {
      postcss: {
        plugins: [tailwind({ config: join(uiDir, 'tailwind.config.ts') }), autoprefixer()],
      },
    },
    build: { outDir, emptyOutDir: true, minify: true },
  });
  return outDir;
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

// Serves `dir`; every request is written down (so a test can see that the
// page never fetched what a hostile text pointed at). Unknown paths get 404.
export async function serveDirectory(dir) {
  const requests = [];
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    requests.push({ method: req.method, path });
    const file = normalize(join(dir, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dir) || !existsSync(file) || !statSync(file).isFile()) {
      res.statusCode = 404;
      res.end('not found');
      return;
    }
    res.setHeader('Content-Type', types[extname(file)] ?? 'application/octet-stream');
    createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export function removeDirectory(dir) {
  rmSync(dir, { recursive: true, force: true });
}

// WebDriver's script time-out (30 s by default) is too short for a long run.
export async function setScriptTimeout(session, milliseconds) {
  await fetch(`${session.base}/session/${session.id}/timeouts`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ script: milliseconds }),
  });
}

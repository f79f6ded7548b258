// A page that draws Markdown with the interface's renderer, for end-to-end
// tests and the drawing benchmark in the real web engine. No content
// security policy: what it proves about hostile input, the sanitizer alone
// proves.
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { MarkdownContent } from '../../../ui/src/features/markdown';
import '../../../ui/src/index.css';

const host = document.getElementById('root')!;
let root = createRoot(host);

function frame(content: string) {
  // The message list's base size and width.
  return (
    <div style={{ fontSize: 13, lineHeight: 1.5, width: 640, padding: 16 }}>
      <MarkdownContent content={content} />
    </div>
  );
}

// Draws synchronously, then forces style and layout; returns the time both took.
function drawTimed(content: string): number {
  const started = performance.now();
  flushSync(() => root.render(frame(content)));
  void document.documentElement.offsetHeight;
  return performance.now() - started;
}

function clear() {
  root.unmount();
  root = createRoot(host);
}

// Resolves once every code box whose language the highlighter knows is coloured.
function colouredBlocks(): number {
  return Array.from(host.querySelectorAll('.md-code-area')).filter((area) => area.querySelector('.token')).length;
}

const streaming: { chunks: string[]; index: number; text: string; times: number[] } = {
  chunks: [],
  index: 0,
  text: '',
  times: [],
};

const harness = {
  draw(content: string) {
    return drawTimed(content);
  },
  clear,
  colouredBlocks,
  // Streams `chunks` in: each one redraws the whole text so far.
  startStream(chunks: string[]) {
    clear();
    Object.assign(streaming, { chunks, index: 0, text: '', times: [] });
  },
  streamSome(count: number) {
    const end = Math.min(streaming.chunks.length, streaming.index + count);
    for (; streaming.index < end; streaming.index++) {
      streaming.text += streaming.chunks[streaming.index];
      streaming.times.push(drawTimed(streaming.text));
    }
    return streaming.index === streaming.chunks.length;
  },
  streamTimes() {
    return streaming.times;
  },
  html() {
    return host.innerHTML;
  },
};

declare global {
  interface Window {
    harness: typeof harness;
  }
}
window.harness = harness;
document.title = 'markdown harness ready';

// The memory pane in the real window: time from the `get_memories` answer
// (the pane's User Timing mark) to the cards laid out and measured (all 20;
// of 200, the ones in view: longer lists draw only those), for 20 and for
// 200 memories in the same run, and the cost of each step while
// the canvas is panned over 200 cards (mouse drag dispatched from the page)
// against the frame budget and against panning over 20 cards in the same window.
//
//   scripts/with-session.sh node bench/memory_canvas.mjs [rounds]
import { rmSync } from 'node:fs';

import { App, databaseFile, makeDataHome, sql } from '../e2e/lib/app.mjs';

const rounds = Number(process.argv[2] ?? 5);
const SIZES = [20, 200];
const MARK = 'quillo:memories-answer';
const FRAME_BUDGET_MS = 1000 / 60;

function seed(file, conversationId, count, updatedAt) {
  sql(file, `UPDATE conversations SET updated_at = ${updatedAt} WHERE id = '${conversationId}'`);
  const rows = [];
  for (let i = 0; i < count; i++) {
    const content = `Memory ${i} of ${count}: the user booked the 9:15 train to Leeds, coach C, seat ${i}, and wants a window seat next time.`;
    rows.push(`('${conversationId}-${i}', '${content}', NULL, NULL, ${1741205229 + i * 60}, '${conversationId}', ${2 * i + 1}, 1)`);
  }
  sql(file, `INSERT INTO memories (id, content, embedding, source_message_id, created_at, conversation_id, last_message_index, is_active) VALUES ${rows.join(', ')}`);
}

// Chooses a conversation in the menu and starts a watch that stores in
// window.__drawn the milliseconds from the get_memories answer to the moment
// all `count` cards are laid out with their size (cards are hidden until
// measured). The script returns at once: while an execute call is
// pending, WebKit holds back the page's own tasks, so the result is polled.
const SWITCH_AND_WATCH = `
  const [conversationId, count, mark] = arguments;
  performance.clearMarks(mark);
  window.__drawn = null;
  document.querySelector('header button[aria-haspopup="dialog"]').click();
  const clickRow = () => {
    const row = document.querySelector('li[data-conversation-id="' + conversationId + '"] button');
    if (!row) return setTimeout(clickRow, 1);
    row.click();
    setTimeout(check, 1);
  };
  const check = () => {
    const [answer] = performance.getEntriesByName(mark);
    const nodes = document.querySelectorAll('.react-flow__node');
    // Up to 20 cards are all drawn; a longer list draws the cards in view.
    const drawn = answer && nodes.length > 0 && (count <= 20 ? nodes.length === count : nodes.length < count) &&
      nodes[0].dataset.id.startsWith(conversationId) &&
      [...nodes].every((n) => n.style.visibility !== 'hidden');
    if (!drawn) return setTimeout(check, 1);
    // Every card has been laid out and measured; the paint of this layout
    // follows in the same frame. (requestAnimationFrame is not used here:
    // under Xvfb it is not reliably served while nothing else animates.)
    void document.body.offsetHeight;
    window.__drawn = performance.now() - answer.startTime;
    window.__cardsDrawn = nodes.length;
  };
  setTimeout(clickRow, 1);
  return true;`;

async function switchAndMeasure(app, conversationId, count) {
  await app.session.execute(SWITCH_AND_WATCH, conversationId, count, MARK);
  try {
    return await app.waitFor('return window.__drawn', { timeout: 30000 });
  } catch (error) {
    const state = await app.session.execute(`
      const nodes = document.querySelectorAll('.react-flow__node');
      return JSON.stringify({
        title: document.querySelector('[data-testid=conversation-title]').textContent,
        count: document.querySelector('[data-testid=memory-count]')?.textContent,
        nodes: nodes.length,
        edges: document.querySelectorAll('.react-flow__edge').length,
        first: nodes[0]?.dataset.id,
        hidden: [...nodes].filter((n) => n.style.visibility === 'hidden').length,
        marks: performance.getEntriesByName(arguments[0]).length,
      });`, MARK);
    throw new Error(`cards for ${conversationId} never drawn: ${state}`);
  }
}

// Pans over the 200 cards: a mouse drag on the canvas background moves the
// view 8 px up per step, one step every 16 ms. Each step's cost is the
// time to handle the move and lay the page out again (script, style and
// layout, read back with a forced layout), measured over 200 cards and over
// 20 as the baseline. Stored in window.__frames.
// (requestAnimationFrame is not reliably served to a page driven through
// WebDriver under Xvfb, so frames are not counted directly.)
const FRAMES = `
  const [steps, pan] = arguments;
  const pane = document.querySelector('.react-flow__pane');
  const box = pane.getBoundingClientRect();
  const x = box.left + box.width / 2;
  let y = box.top + box.height - 20;
  const mouse = (type, target) => target.dispatchEvent(new MouseEvent(type, {
    bubbles: true, cancelable: true, view: window, clientX: x, clientY: y, button: 0, buttons: type === 'mouseup' ? 0 : 1,
  }));
  const viewport = document.querySelector('.react-flow__viewport');
  const before = viewport.style.transform;
  const costs = [];
  window.__frames = null;
  if (pan) mouse('mousedown', pane);
  const step = () => {
    if (costs.length === steps) {
      if (pan) mouse('mouseup', window);
      window.__frames = { gaps: costs.sort((a, b) => a - b), moved: viewport.style.transform !== before };
      return;
    }
    const started = performance.now();
    if (pan) {
      y -= 8;
      if (y < box.top + 20) { mouse('mouseup', window); y = box.top + box.height - 20; mouse('mousedown', pane); }
      mouse('mousemove', window);
    }
    void document.querySelector('.react-flow__node').getBoundingClientRect().top;
    costs.push(performance.now() - started);
    setTimeout(step, 16);
  };
  setTimeout(step, 16);
  return true;`;

async function frameGaps(app, steps, pan) {
  await app.session.execute(FRAMES, steps, pan);
  return app.waitFor('return window.__frames', { timeout: 60000 });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
const round = (v) => Math.round(v * 10) / 10;

const home = makeDataHome();
try {
  const setup = await App.launch({ dataHome: home });
  const ids = {};
  try {
    for (const size of SIZES) ids[size] = (await setup.invoke('create_conversation', { title: `${size} memories` })).value.id;
  } finally {
    await setup.close();
  }
  const file = databaseFile(home);
  SIZES.forEach((size, i) => seed(file, ids[size], size, 2_000_000_000 + i));

  const app = await App.launch({ dataHome: home });
  try {
    // The most recently updated conversation (200) shows first; wait for it.
    await app.waitFor(`return document.querySelector('[data-testid=memory-count]')?.textContent.startsWith('200')`, { timeout: 30000 });
    const drawn = { 20: [], 200: [] };
    const cardsDrawn = {};
    for (let r = 0; r < rounds; r++) {
      for (const size of SIZES) {
        drawn[size].push(await switchAndMeasure(app, ids[size], size));
        cardsDrawn[size] = await app.session.execute('return window.__cardsDrawn;');
      }
    }
    // The last switch showed 200 cards: pan over them, then over 20.
    const pan200 = await frameGaps(app, 240, true);
    await switchAndMeasure(app, ids[20], 20);
    const pan20 = await frameGaps(app, 240, true);
    if (!pan200.moved || !pan20.moved) throw new Error('the dispatched drag did not pan the canvas');
    const frames = (gaps) => ({
      median_ms: round(median(gaps)),
      p95_ms: round(percentile(gaps, 95)),
      max_ms: round(gaps[gaps.length - 1]),
      over_budget: gaps.filter((g) => g > FRAME_BUDGET_MS * 1.5).length,
      frames: gaps.length,
    });
    const result = {
      rounds,
      answer_to_cards_drawn_ms: {
        20: { median: round(median(drawn[20])), all: drawn[20].map(round) },
        200: { median: round(median(drawn[200])), all: drawn[200].map(round) },
      },
      cards_in_page: cardsDrawn,
      ratio_200_to_20: round(median(drawn[200]) / median(drawn[20])),
      budget_200_ms: 100,
      pan_steps_20_cards: frames(pan20.gaps),
      pan_steps_200_cards: frames(pan200.gaps),
      pan_step_ratio_200_to_20: round(median(pan200.gaps) / Math.max(median(pan20.gaps), 1)),
      frame_budget_ms: round(FRAME_BUDGET_MS),
    };
    console.log(JSON.stringify(result, null, 2));
  } finally {
    await app.close();
  }
} finally {
  rmSync(home, { recursive: true, force: true });
}

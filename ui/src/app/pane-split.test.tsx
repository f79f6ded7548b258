import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import App from '../App';
import { conversation, fakeCore } from '../test/fakeBridge';

/** jsdom lays nothing out; the split needs its elements to have a width. */
function giveElementsASize(width = 1000, height = 800) {
  vi.spyOn(HTMLElement.prototype, 'offsetWidth', 'get').mockReturnValue(width);
  vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(height);
  vi.spyOn(Element.prototype, 'getBoundingClientRect').mockReturnValue(DOMRect.fromRect({ x: 0, y: 0, width, height }));
}

function start(layout?: { chatPane?: unknown }) {
  giveElementsASize();
  if (layout) window.quilloWindowLayout = layout;
  const bridge = fakeCore({ conversations: [conversation('a', 'Alpha')] }).install();
  render(<App />);
  return { bridge, handle: screen.getByRole('separator') };
}

afterEach(() => {
  delete window.quilloWindowLayout;
  vi.restoreAllMocks();
});

describe('the remembered split between the panes', () => {
  it.each([
    [undefined, '60'],
    [{ chatPane: 70 }, '70'],
    [{ chatPane: 42.5 }, '42.5'],
    // Out of the panes' limits, or not a number: brought in, or the usual split.
    [{ chatPane: 95 }, '80'],
    [{ chatPane: 3 }, '30'],
    [{ chatPane: '70' }, '60'],
    [{ chatPane: Number.NaN }, '60'],
  ])('opens with %j as the chat pane share %s', async (layout, expected) => {
    const { handle } = start(layout);
    expect(handle).toHaveAttribute('aria-valuenow', expected);
    await screen.findByText('Alpha', { selector: '[data-testid="conversation-title"]' });
  });

  it('tells the window where the user moved it, and only then', async () => {
    const { bridge, handle } = start({ chatPane: 70 });
    await screen.findByText('Alpha', { selector: '[data-testid="conversation-title"]' });
    expect(bridge.argsOf('save_pane_split')).toEqual([]);
    handle.focus();
    fireEvent.keyDown(handle, { key: 'ArrowLeft' });
    await waitFor(() => expect(bridge.argsOf('save_pane_split')).toEqual([{ chat: 65 }]));
    fireEvent.keyDown(handle, { key: 'Home' });
    await waitFor(() => expect(bridge.argsOf('save_pane_split')).toEqual([{ chat: 65 }, { chat: 30 }]));
  });
});

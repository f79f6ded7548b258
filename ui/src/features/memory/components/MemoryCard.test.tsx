import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { createScreenStore } from '../../../app/screen-state';
import { fakeCore, memory } from '../../../test/fakeBridge';
import { createMemoryPane } from '../state/memory-pane';
import { BLANK_MEMORY_NOTE, MemoryCard } from './MemoryCard';

async function showCard(stored = memory('a', 'c1', 'Tea with milk')) {
  const core = fakeCore({ memories: { c1: [stored] } }).install();
  const store = createScreenStore();
  store.set({ currentConversationId: 'c1' });
  const pane = createMemoryPane({ screen: store, confirm: () => true });
  await act(() => pane.reload());
  const view = render(<Card pane={pane} />);
  return { core, pane, view };
}

function Card({ pane }: { pane: ReturnType<typeof createMemoryPane> }) {
  const [first] = pane.state.get().memories;
  return <MemoryCard memory={first} pane={pane} />;
}

describe('memory card', () => {
  it('reads as active, with the foot saying so and Deactivate / Edit / Delete', async () => {
    await showCard();
    const card = screen.getByRole('article', { name: 'Memory' });
    expect(card).toHaveAttribute('data-active', 'true');
    expect(within(card).getByText('Active - Used in RAG')).toBeInTheDocument();
    expect(within(card).getAllByRole('button').map((b) => b.getAttribute('title'))).toEqual([
      'Deactivate',
      'Edit',
      'Delete',
      'Remember everywhere',
    ]);
    expect(card.className).not.toContain('opacity-60');
  });

  it('switched off: greyed (a grey card, its text not faded), "(Inactive)", the foot and the Activate tooltip', async () => {
    await showCard({ ...memory('a', 'c1', 'Tea with milk'), is_active: false });
    const card = screen.getByRole('article', { name: 'Memory (Inactive)' });
    expect(card.className).toContain('bg-surface');
    expect(card.className).not.toContain('opacity');
    expect(within(card).getByText('Memory (Inactive)')).toBeInTheDocument();
    expect(within(card).getByText('Inactive - Not used')).toBeInTheDocument();
    expect(within(card).getByTitle('Activate')).toBeInTheDocument();
  });

  it('pinned: the foot says so, and its pin unpins through the core', async () => {
    const { core } = await showCard({ ...memory('a', 'c1', 'Tea with milk'), is_pinned: true });
    core.on('set_memory_pinned', () => null);
    const card = screen.getByRole('article', { name: 'Memory' });
    expect(within(card).getByText(/Active - Used in RAG · Remembered everywhere/)).toBeInTheDocument();
    const pin = within(card).getByRole('button', { name: 'Stop remembering everywhere' });
    expect(pin).toHaveAttribute('aria-pressed', 'true');
    await act(async () => pin.click());
    expect(core.argsOf('set_memory_pinned')).toEqual([{ id: 'a', isPinned: false }]);
  });

  it('a 201-character body is cut until "Show more", and "Show less" cuts it again', async () => {
    const long = `${'x'.repeat(200)}TAIL`;
    await showCard(memory('a', 'c1', long));
    const body = screen.getByTestId('memory-body');
    expect(body.textContent).toBe(`${'x'.repeat(200)}...`);
    fireEvent.click(screen.getByRole('button', { name: 'Show more' }));
    expect(body.textContent).toBe(long);
    fireEvent.click(screen.getByRole('button', { name: 'Show less' }));
    expect(body.textContent).toBe(`${'x'.repeat(200)}...`);
  });

  it('a 200-character body shows whole without a toggle', async () => {
    await showCard(memory('a', 'c1', 'y'.repeat(200)));
    expect(screen.getByTestId('memory-body').textContent).toBe('y'.repeat(200));
    expect(screen.queryByRole('button', { name: /Show/ })).toBeNull();
  });

  it('editing focuses the text area; Save and Cancel replace the reading buttons', async () => {
    await showCard();
    fireEvent.click(screen.getByTitle('Edit'));
    const area = screen.getByRole('textbox', { name: 'Memory text' });
    expect(area).toHaveFocus();
    expect(area).toHaveValue('Tea with milk');
    // The pin of the foot is not a reading button: it stays.
    expect(screen.getAllByRole('button').map((b) => b.getAttribute('title'))).toEqual([
      'Save',
      'Cancel',
      'Remember everywhere',
    ]);
    fireEvent.click(screen.getByTitle('Cancel'));
    expect(screen.queryByRole('textbox')).toBeNull();
  });

  it.each(['', '   ', '\n\t', '\u00a0\u3000'])('blank text %j disables Save, says why and sends nothing', async (blank) => {
    const { core, pane } = await showCard();
    fireEvent.click(screen.getByTitle('Edit'));
    const area = screen.getByRole('textbox', { name: 'Memory text' });
    fireEvent.change(area, { target: { value: blank } });
    expect(screen.getByTitle('Save')).toBeDisabled();
    expect(area).toHaveAttribute('aria-invalid', 'true');
    expect(screen.getByRole('status')).toHaveTextContent(BLANK_MEMORY_NOTE);
    await act(() => pane.saveEdit('a')); // even asked directly, the pane sends nothing
    expect(core.argsOf('update_memory')).toEqual([]);
    expect(pane.state.get().cards.a.editing).toBe(true);

    fireEvent.change(area, { target: { value: 'Tea without milk' } });
    expect(screen.getByTitle('Save')).toBeEnabled();
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('every action button is disabled while the card is busy', async () => {
    const { core, pane } = await showCard();
    core.on('toggle_memory_active', () => new Promise(() => {}));
    fireEvent.click(screen.getByTitle('Deactivate'));
    expect(pane.state.get().cards.a.busy).toBe(true);
    for (const button of screen.getAllByRole('button')) expect(button).toBeDisabled();
  });

  it('the drawn symbol stands in when the icon cannot be loaded', async () => {
    await showCard();
    const icon = screen.getByRole('img', { name: 'Memory' });
    expect(icon).toHaveAttribute('src', '/icons/memory-icon.png');
    fireEvent.error(icon);
    expect(screen.getByTestId('memory-icon-fallback')).toBeInTheDocument();
    expect(screen.queryByRole('img', { name: 'Memory' })?.tagName.toLowerCase()).toBe('svg');
  });
});

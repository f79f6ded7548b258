import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it } from 'vitest';
import { createScreenStore } from '../../../app/screen-state';
import type { Memory } from '../../../lib/bridge';
import { fakeCore, memory } from '../../../test/fakeBridge';
import { useStoreValue } from '../../../lib/store';
import { createMemoryPane, type MemoryPane } from '../state/memory-pane';
import { MemoryCard } from './MemoryCard';
import { ReviewBar } from './ReviewBar';

const proposed = (id: string, conversationId: string, content: string): Memory => ({
  ...memory(id, conversationId, content),
  is_active: false,
  to_review: true,
});

// The pane's cards and its review bar, as the canvas would show them.
function Pane({ pane, confirm }: { pane: MemoryPane; confirm: (text: string) => boolean }) {
  const memories = useStoreValue(pane.state, (s) => s.memories);
  return (
    <>
      <ReviewBar pane={pane} conversationId="c1" confirm={confirm} />
      {memories.map((m) => (
        <MemoryCard key={m.id} memory={m} pane={pane} />
      ))}
    </>
  );
}

async function showPane(memories: Record<string, Memory[]>, confirm: (text: string) => boolean = () => true) {
  const core = fakeCore({ memories }).install();
  const store = createScreenStore();
  store.set({ currentConversationId: 'c1' });
  const pane = createMemoryPane({ screen: store, confirm: () => true });
  await act(() => pane.reload());
  render(<Pane pane={pane} confirm={confirm} />);
  return { core, pane };
}

afterEach(() => {
  delete window.quillo;
});

describe('reviewing proposed memories in the pane', () => {
  it('marks only proposed cards "To review"; Keep switches one on, Discard removes one', async () => {
    const { core } = await showPane({
      c1: [memory('kept-before', 'c1', 'Likes tea'), proposed('p1', 'c1', 'Has a cat'), proposed('p2', 'c1', 'Runs')],
    });
    expect(screen.getAllByTestId('memory-review')).toHaveLength(2);
    expect(screen.getByRole('region', { name: 'Memories to review' })).toHaveTextContent('2 to review');
    const user = userEvent.setup();

    const cat = screen.getByText('Has a cat').closest('article') as HTMLElement;
    expect(cat).toHaveAttribute('data-active', 'false');
    await user.click(within(cat).getByRole('button', { name: 'Keep' }));
    expect(core.argsOf('keep_memory')).toEqual([{ id: 'p1' }]);
    await waitFor(() =>
      expect(screen.getByText('Has a cat').closest('article')).toHaveAttribute('data-active', 'true'),
    );
    expect(within(screen.getByText('Has a cat').closest('article') as HTMLElement).queryByText('To review')).toBeNull();

    const runs = screen.getByText('Runs').closest('article') as HTMLElement;
    await user.click(within(runs).getByRole('button', { name: 'Discard' }));
    expect(core.argsOf('discard_memory')).toEqual([{ id: 'p2' }]);
    await waitFor(() => expect(screen.queryByText('Runs')).toBeNull());
    // Nothing left to review: the bar goes.
    expect(screen.queryByRole('region', { name: 'Memories to review' })).toBeNull();
    expect(screen.getByText('Likes tea')).toBeInTheDocument();
  });

  it('Keep all and Discard all act on this conversation; Discard all asks first', async () => {
    let answer = false;
    const { core } = await showPane(
      { c1: [proposed('p1', 'c1', 'One'), proposed('p2', 'c1', 'Two')], c2: [proposed('p3', 'c2', 'Elsewhere')] },
      () => answer,
    );
    const user = userEvent.setup();
    const bar = screen.getByRole('region', { name: 'Memories to review' });

    await user.click(within(bar).getByRole('button', { name: 'Discard all' }));
    expect(core.argsOf('discard_all_memories')).toEqual([]);
    answer = true;
    await user.click(within(bar).getByRole('button', { name: 'Discard all' }));
    expect(core.argsOf('discard_all_memories')).toEqual([{ conversationId: 'c1' }]);
    await waitFor(() => expect(screen.queryByText('One')).toBeNull());
    expect(screen.queryByText('Two')).toBeNull();
    // The other conversation's proposals were left alone.
    expect(await core.invoke('get_memories', { conversationId: 'c2' })).toEqual([proposed('p3', 'c2', 'Elsewhere')]);
  });

  it('reloads as background proposals add memories', async () => {
    const { core } = await showPane({ c1: [] });
    const progress = { running: true, message: '', total: 1, done: 0, failed: 0, pending: 1, cancelled: 0, unproposed: 0 };
    const before = core.argsOf('get_memories').length;
    act(() => core.emit('memory_proposal_progress', { ...progress, proposed: 0, toReview: 0 }));
    await waitFor(() => expect(core.argsOf('get_memories')).toHaveLength(before + 1));
    const loads = core.argsOf('get_memories').length;
    act(() => core.emit('memory_proposal_progress', { ...progress, proposed: 0, toReview: 0 }));
    expect(core.argsOf('get_memories')).toHaveLength(loads);
    act(() => core.emit('memory_proposal_progress', { ...progress, proposed: 1, toReview: 1 }));
    await waitFor(() => expect(core.argsOf('get_memories')).toHaveLength(loads + 1));
  });
});

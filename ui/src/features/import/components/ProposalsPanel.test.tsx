import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ProposalProgress } from '../../../lib/bridge';
import { deferred, FakeBridge } from '../../../test/fakeBridge';
import { DISCARD_ALL_CONFIRMATION } from '../state/proposals-controller';
import { ProposalsPanel } from './ProposalsPanel';

function progress(patch: Partial<ProposalProgress> = {}): ProposalProgress {
  return {
    running: false,
    message: '',
    total: 0,
    done: 0,
    failed: 0,
    pending: 0,
    cancelled: 0,
    proposed: 0,
    unproposed: 0,
    toReview: 0,
    ...patch,
  };
}

afterEach(() => {
  delete window.quillo;
  vi.restoreAllMocks();
});

describe('ProposalsPanel', () => {
  it('offers "Propose memories", follows the run with a bar and counts, cancels, and says how it ended', async () => {
    let stored = progress({ unproposed: 12 });
    const started = deferred<ProposalProgress>();
    const bridge = new FakeBridge()
      .on('get_memory_proposals', () => stored)
      .on('propose_memories', () => started.promise)
      .on('cancel_memory_proposals', () => true)
      .install();
    const user = userEvent.setup();
    render(<ProposalsPanel importsSeen={null} />);

    expect(await screen.findByText(/12 imported conversations without proposals/)).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Propose memories' }));
    expect(bridge.argsOf('propose_memories')).toHaveLength(1);
    stored = progress({ running: true, total: 12, pending: 12 });
    act(() => started.resolve(stored));

    await waitFor(() => expect(screen.getByRole('progressbar', { name: 'Memory proposals progress' })).toBeInTheDocument());
    expect(screen.queryByRole('button', { name: 'Propose memories' })).toBeNull();
    stored = progress({ running: true, total: 12, done: 2, failed: 1, pending: 9, proposed: 5, toReview: 5 });
    act(() => bridge.emit('memory_proposal_progress', stored));
    expect(screen.getByRole('progressbar', { name: 'Memory proposals progress' })).toHaveAttribute('aria-valuenow', '25');
    expect(screen.getByText('Proposing memories: 3 of 12 conversations, 5 memories proposed, 1 failed')).toBeInTheDocument();
    expect(screen.getByTestId('proposals-review')).toHaveTextContent('5 memories to review');

    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(bridge.argsOf('cancel_memory_proposals')).toHaveLength(1);
    stored = progress({ message: 'Cancelled', total: 12, done: 3, failed: 1, cancelled: 8, proposed: 6, unproposed: 9, toReview: 6 });
    act(() => bridge.emit('memory_proposal_progress', stored));
    expect(screen.getByTestId('proposals-status')).toHaveTextContent('Proposals cancelled: 6 memories proposed from 3 conversations; 1 failed.');
    // What is left can be proposed again.
    expect(screen.getByRole('button', { name: 'Propose memories' })).toBeEnabled();
  });

  it('shows why a run stopped, and a refused start', async () => {
    new FakeBridge()
      .on('get_memory_proposals', () =>
        progress({ message: 'Stopped: no API key configured', total: 4, cancelled: 4, unproposed: 4 }),
      )
      .on('propose_memories', () => {
        throw 'Memories are already being proposed';
      })
      .install();
    const user = userEvent.setup();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    render(<ProposalsPanel importsSeen={null} />);
    expect(await screen.findByTestId('proposals-status')).toHaveTextContent(
      'Stopped: no API key configured. So far: 0 memories proposed from 0 conversations.',
    );
    await user.click(screen.getByRole('button', { name: 'Propose memories' }));
    expect(await screen.findByText('Memories are already being proposed')).toBeInTheDocument();
  });

  it('keeps or discards every memory to review (Discard all asks first) and reports the change', async () => {
    let toReview = 3;
    const bridge = new FakeBridge()
      .on('get_memory_proposals', () => progress({ message: 'Done', total: 2, done: 2, proposed: 3, toReview }))
      .on('keep_all_memories', () => {
        const kept = toReview;
        toReview = 0;
        return kept;
      })
      .on('discard_all_memories', () => 0)
      .install();
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    const memoriesChanged = vi.fn();
    const user = userEvent.setup();
    render(<ProposalsPanel importsSeen={null} memoriesChanged={memoriesChanged} />);
    const review = await screen.findByTestId('proposals-review');
    expect(review).toHaveTextContent('3 memories to review');

    await user.click(within(review).getByRole('button', { name: 'Discard all' }));
    expect(confirm).toHaveBeenCalledWith(DISCARD_ALL_CONFIRMATION);
    expect(bridge.argsOf('discard_all_memories')).toEqual([]);

    await user.click(within(review).getByRole('button', { name: 'Keep all' }));
    expect(bridge.argsOf('keep_all_memories')).toEqual([{ conversationId: '' }]);
    await waitFor(() => expect(screen.queryByTestId('proposals-review')).toBeNull());
    expect(memoriesChanged).toHaveBeenCalledTimes(1);
  });

  it('shows nothing when there is nothing imported to propose and nothing to review', async () => {
    const bridge = new FakeBridge().on('get_memory_proposals', () => progress()).install();
    const { container } = render(<ProposalsPanel importsSeen={null} />);
    await waitFor(() => expect(bridge.argsOf('get_memory_proposals')).toHaveLength(1));
    expect(container).toBeEmptyDOMElement();
  });
});

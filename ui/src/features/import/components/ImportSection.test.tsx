import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ImportSummary } from '../../../lib/bridge';
import { deferred, FakeBridge } from '../../../test/fakeBridge';
import { ImportSection } from './ImportSection';

function summary(patch: Partial<ImportSummary> = {}): ImportSummary {
  return {
    imported: 0,
    updated: 0,
    alreadyImported: 0,
    messages: 0,
    images: 0,
    repairedText: 0,
    leftOut: [],
    cancelled: false,
    stoppedBy: null,
    bytesRead: 0,
    bytesTotal: 0,
    ...patch,
  };
}

afterEach(() => {
  delete window.quillo;
});

describe('ImportSection', () => {
  it('chooses the file, shows progress with counts, cancels, then summarises and reloads the list', async () => {
    const answer = deferred<ImportSummary>();
    const bridge = new FakeBridge()
      .on('choose_import_file', () => '/home/tester/Downloads/export.zip')
      .on('import_conversations', () => answer.promise)
      .on('cancel_import', () => true)
      .install();
    const onImported = vi.fn();
    const user = userEvent.setup();
    render(<ImportSection onImported={onImported} />);

    await user.click(screen.getByRole('button', { name: 'Import conversations…' }));
    await waitFor(() => expect(bridge.argsOf('import_conversations')).toEqual([{ path: '/home/tester/Downloads/export.zip' }]));
    expect(screen.getByText('Reading the export...')).toBeInTheDocument();

    bridge.emit('import_progress', summary({ imported: 3, updated: 1, messages: 40, images: 2, bytesRead: 250, bytesTotal: 1000 }));
    await waitFor(() => expect(screen.getByRole('progressbar', { name: 'Import progress' })).toHaveAttribute('aria-valuenow', '25'));
    expect(screen.getByText('4 conversations, 40 messages, 2 images so far')).toBeInTheDocument();

    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(bridge.argsOf('cancel_import')).toHaveLength(1);
    expect(screen.getByRole('button', { name: 'Cancelling...' })).toBeDisabled();

    answer.resolve(
      summary({
        imported: 3,
        alreadyImported: 5,
        messages: 40,
        images: 2,
        cancelled: true,
        leftOut: [
          { reason: 'content type thoughts', count: 7 },
          { reason: 'cycle in the message tree', count: 1 },
        ],
      }),
    );
    const status = await screen.findByTestId('import-summary');
    expect(status).toHaveTextContent('Import cancelled. Imported 3 conversations (40 messages, 2 images); 5 already imported.');
    expect(screen.getByTestId('import-left-out')).toHaveTextContent('content type thoughts: 7cycle in the message tree: 1');
    expect(screen.queryByRole('progressbar')).toBeNull();
    expect(onImported).toHaveBeenCalledTimes(1);
    expect(bridge.listenerCount('import_progress')).toBe(0);
  });

  it('a cancelled chooser starts nothing; a refused file says why and reloads nothing', async () => {
    let chosen: string | null = null;
    const bridge = new FakeBridge()
      .on('choose_import_file', () => chosen)
      .on('import_conversations', () => Promise.reject('The archive was refused: it holds a file with an absolute name'))
      .install();
    const onImported = vi.fn();
    const user = userEvent.setup();
    render(<ImportSection onImported={onImported} />);

    await user.click(screen.getByRole('button', { name: 'Import conversations…' }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Import conversations…' })).toBeEnabled());
    expect(bridge.argsOf('import_conversations')).toHaveLength(0);

    chosen = '/tmp/bad.zip';
    await user.click(screen.getByRole('button', { name: 'Import conversations…' }));
    expect(await screen.findByText('Import failed: The archive was refused: it holds a file with an absolute name')).toBeInTheDocument();
    expect(onImported).not.toHaveBeenCalled();
  });
});

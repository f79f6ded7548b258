import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import App from '../../../App';
import type { UsageTotals } from '../../../lib/bridge';
import { conversation, deferred, fakeCore, message } from '../../../test/fakeBridge';

vi.setConfig({ testTimeout: 20_000 });

const usage = () => screen.queryByRole('dialog', { name: 'API Usage' });
const figures = () => within(usage()!).getAllByTestId('usage-value').map((v) => v.textContent);

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('usage dialog', () => {
  it('shows the ring while loading, then the figures; the backdrop does nothing, the X closes; each opening recomputes', async () => {
    const bridge = fakeCore({
      conversations: [conversation('a', 'A', 200)],
      messages: { a: [message('a1', 'a', 'user', 'abcdefghij'), message('a2', 'a', 'assistant', 'abcdefghi')] },
    }).install();
    const totals = deferred<UsageTotals>();
    const user = userEvent.setup();
    render(<App />);
    await waitFor(() => expect(bridge.argsOf('get_messages')).toHaveLength(1));
    const counted = bridge.invoke('get_usage_totals') as Promise<UsageTotals>;
    bridge.on('get_usage_totals', () => totals.promise);

    await user.click(screen.getByRole('button', { name: 'Usage' }));
    expect(within(usage()!).getByRole('status', { name: 'Loading usage' })).toBeInTheDocument();
    totals.resolve(await counted);
    await waitFor(() => expect(figures()).toEqual(['$0.00', '6', '1']));
    expect(within(usage()!).getByText(/Usage data is estimated/)).toBeInTheDocument();

    await user.click(screen.getByTestId('dialog-backdrop'));
    expect(usage()).not.toBeNull();
    await user.click(within(usage()!).getByRole('button', { name: 'Close' }));
    expect(usage()).toBeNull();

    bridge.on('get_usage_totals', () => ({ input_tokens: 0, output_tokens: 0, requests: 0 }));
    await user.click(screen.getByRole('button', { name: 'Usage' }));
    await waitFor(() => expect(figures()).toEqual(['$0.00', '0', '0']));
  });
});

import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../../../test/fakeBridge';
import { CLOSE_AFTER_SENT_MS, SUPPORT_TEXTS } from '../state/support-request';
import { SupportDialog } from './SupportDialog';

const ENDPOINT = 'https://support.example.com/api/support';

/** Two places, each with its own dialog, as the chat screen and the settings dialog have. */
function TwoPlaces() {
  const [open, setOpen] = useState<'chat' | 'settings' | null>(null);
  return (
    <>
      <button type="button" onClick={() => setOpen('chat')}>
        open chat support
      </button>
      <button type="button" onClick={() => setOpen('settings')}>
        open settings support
      </button>
      <SupportDialog open={open === 'chat'} onClose={() => setOpen(null)} />
      <SupportDialog open={open === 'settings'} onClose={() => setOpen(null)} nested />
    </>
  );
}

const dialog = () => screen.getByRole('dialog', { name: 'Contact Support' });
const field = (label: string) => within(dialog()).getByLabelText(label) as HTMLInputElement;
const sendButton = () => within(dialog()).getByRole('button', { name: /Send Message|Sending\.\.\./ });

/** Sets a controlled field as typing would end (typing key by key is slow on a busy machine). */
function enter(label: string, text: string) {
  fireEvent.change(field(label), { target: { value: text } });
}

function pick(file: File) {
  const input = dialog().querySelector('input[type="file"]') as HTMLInputElement;
  fireEvent.change(input, { target: { files: [file] } });
}

describe('the support dialog', { timeout: 30_000 }, () => {
  let fetchMock: ReturnType<typeof vi.fn>;

  beforeEach(() => {
    fetchMock = vi.fn(async () => new Response('{}', { status: 200 }));
    vi.stubGlobal('fetch', fetchMock);
  });
  afterEach(() => vi.unstubAllGlobals());

  it('keeps what was typed when closed with the X, and each place has its own form', async () => {
    fakeCore({ interfaceSettings: { support_endpoint: ENDPOINT } }).install();
    const user = userEvent.setup();
    render(<TwoPlaces />);

    await user.click(screen.getByRole('button', { name: 'open chat support' }));
    enter('Name', '  Ada ');
    enter('Email', 'ada@example.com');
    enter('Description', 'It crashed');
    await user.click(within(dialog()).getByRole('button', { name: 'Feature' }));
    pick(new File(['x'], 'screen.png', { type: 'image/png' }));
    await user.click(within(dialog()).getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('dialog')).toBeNull();

    await user.click(screen.getByRole('button', { name: 'open settings support' }));
    expect(field('Name').value).toBe('');
    expect(within(dialog()).getByRole('button', { name: 'Bug Report' })).toHaveAttribute('aria-pressed', 'true');
    expect(within(dialog()).getByText('Click to upload screenshot')).toBeInTheDocument();
    enter('Name', 'Someone else');
    await user.keyboard('{Escape}');

    await user.click(screen.getByRole('button', { name: 'open chat support' }));
    expect(field('Name').value).toBe('  Ada ');
    expect(field('Email').value).toBe('ada@example.com');
    expect(field('Description').value).toBe('It crashed');
    expect(within(dialog()).getByRole('button', { name: 'Feature' })).toHaveAttribute('aria-pressed', 'true');
    expect(within(dialog()).getByText('screen.png')).toBeInTheDocument();
    expect(fetchMock).not.toHaveBeenCalled(); // choosing a type never submits
  });

  it('a click on the backdrop does not close it', async () => {
    fakeCore({ interfaceSettings: { support_endpoint: ENDPOINT } }).install();
    render(<SupportDialog open onClose={vi.fn()} />);
    fireEvent.click(screen.getByTestId('support-backdrop'));
    expect(dialog()).toBeInTheDocument();
  });

  it('shows the refused screenshot text and keeps the name of the one picked before', async () => {
    fakeCore({ interfaceSettings: { support_endpoint: ENDPOINT } }).install();
    render(<SupportDialog open onClose={vi.fn()} />);
    pick(new File(['x'], 'first.png', { type: 'image/png' }));
    pick(new File([new Uint8Array(10_485_761)], 'huge.png', { type: 'image/png' }));
    expect(within(dialog()).getByRole('alert')).toHaveTextContent('Screenshot must be less than 10MB');
    expect(within(dialog()).getByText('first.png')).toBeInTheDocument();
  });

  it('asks for all fields when the description is empty', async () => {
    fakeCore({ interfaceSettings: { support_endpoint: ENDPOINT } }).install();
    const user = userEvent.setup();
    render(<SupportDialog open onClose={vi.fn()} />);
    enter('Name', 'Ada');
    enter('Email', 'ada@example.com');
    await user.type(field('Email'), '{Enter}');
    expect(within(dialog()).getByRole('alert')).toHaveTextContent(SUPPORT_TEXTS.fillAllFields);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('after acceptance shows the banner, keeps the button disabled, then closes and opens empty', async () => {
    fakeCore({ interfaceSettings: { support_endpoint: ENDPOINT } }).install();
    const user = userEvent.setup();
    render(<TwoPlaces />);
    await user.click(screen.getByRole('button', { name: 'open chat support' }));
    await user.click(within(dialog()).getByRole('button', { name: 'Question' }));
    enter('Name', 'Ada');
    enter('Email', 'ada@example.com');
    enter('Description', 'How do I export?');

    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      await user.click(sendButton());
      await waitFor(() => expect(within(dialog()).getByRole('status')).toHaveTextContent(SUPPORT_TEXTS.sent));
      expect(sendButton()).toBeDisabled();
      expect(JSON.parse(fetchMock.mock.calls[0][1].body).type).toBe('question');

      await act(async () => {
        vi.advanceTimersByTime(CLOSE_AFTER_SENT_MS);
      });
      expect(screen.queryByRole('dialog')).toBeNull();
    } finally {
      vi.useRealTimers();
    }

    await user.click(screen.getByRole('button', { name: 'open chat support' }));
    expect(field('Name').value).toBe('');
    expect(field('Description').value).toBe('');
    expect(within(dialog()).getByRole('button', { name: 'Bug Report' })).toHaveAttribute('aria-pressed', 'true');
    expect(within(dialog()).queryByRole('status')).toBeNull();
    expect(sendButton()).toBeEnabled();
  });

  it('shows Sending... with the button disabled while the request is under way', async () => {
    fakeCore({ interfaceSettings: { support_endpoint: ENDPOINT } }).install();
    let answer!: (response: Response) => void;
    fetchMock.mockImplementation(() => new Promise<Response>((resolve) => (answer = resolve)));
    const user = userEvent.setup();
    render(<SupportDialog open onClose={vi.fn()} />);
    enter('Name', 'Ada');
    enter('Email', 'ada@example.com');
    enter('Description', 'x');
    await user.click(sendButton());
    await waitFor(() => expect(sendButton()).toHaveTextContent('Sending...'));
    expect(sendButton()).toBeDisabled();
    await act(async () => answer(new Response(JSON.stringify({ error: 'Queue full' }), { status: 503 })));
    await waitFor(() => expect(within(dialog()).getByRole('alert')).toHaveTextContent('Queue full'));
    expect(sendButton()).toHaveTextContent('Send Message');
    expect(sendButton()).toBeEnabled();
  });

  it.each([
    [null, false],
    ['help@example.com', true],
  ])('without an endpoint says so before anything is typed (contact %s)', async (contact, offersContact) => {
    fakeCore({ interfaceSettings: { support_endpoint: null, support_contact: contact } }).install();
    render(<SupportDialog open onClose={vi.fn()} />);
    const note = await within(dialog()).findByRole('note');
    expect(note).toHaveTextContent(SUPPORT_TEXTS.notConfigured);
    const link = within(note).queryByRole('link');
    if (offersContact) {
      expect(link).toHaveAttribute('href', 'mailto:help@example.com');
      expect(link).toHaveAttribute('target', '_blank');
    } else {
      expect(link).toBeNull();
    }
    expect(sendButton()).toBeDisabled();
  });

  it('with an endpoint shows no such note', async () => {
    const core = fakeCore({ interfaceSettings: { support_endpoint: ENDPOINT } }).install();
    render(<SupportDialog open onClose={vi.fn()} />);
    await waitFor(() => expect(core.argsOf('get_interface_settings')).toHaveLength(1));
    await waitFor(() => expect(sendButton()).toBeEnabled());
    expect(within(dialog()).queryByRole('note')).toBeNull();
  });
});

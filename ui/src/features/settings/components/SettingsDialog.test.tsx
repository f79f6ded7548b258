import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import App from '../../../App';
import { createChatScreen, type ChatScreen } from '../../../app/chat-screen';
import { conversation, deferred, fakeCore, message, type FakeBridge } from '../../../test/fakeBridge';
import { CLEAR_CONFIRMATION, CLOSE_AFTER_SAVE_MS } from '../state/settings-controller';
import { UPDATE_NOTE } from './AboutTab';

// Rendering the whole screen is slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

const STORED_KEY = 'sk-stored-0123456789';

function core(overrides: Parameters<typeof fakeCore>[0] = {}) {
  return fakeCore({
    conversations: [conversation('a', 'Alpha', 200), conversation('b', 'Beta', 100)],
    messages: {
      a: [message('a1', 'a', 'user', 'abcdefghij'), message('a2', 'a', 'assistant', 'abcdefghi')],
      b: [message('b1', 'b', 'user', 'hello')],
    },
    apiKeys: { openai: STORED_KEY },
    dataDir: '/home/tester/.local/share/com.quillo.app',
    ...overrides,
  });
}

function renderApp(bridge: FakeBridge, chatScreen: ChatScreen = createChatScreen()) {
  bridge.install();
  const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
  render(<App chatScreen={chatScreen} />);
  return { user, chatScreen };
}

const settings = () => screen.queryByRole('dialog', { name: 'Settings' });
const keyField = () => within(settings()!).getByLabelText('OpenAI') as HTMLInputElement;
const footButton = (name: string) => within(settings()!).queryByRole('button', { name });
const closeFoot = () => within(settings()!).getAllByRole('button', { name: 'Close' }).find((b) => b.textContent === 'Close')!;

async function openFromHeader(user: ReturnType<typeof userEvent.setup>, button: 'API Keys' | 'Settings') {
  await user.click(screen.getByRole('button', { name: button }));
  await waitFor(() => expect(settings()).not.toBeNull());
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.useFakeTimers({ shouldAdvanceTime: true });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('opening the settings dialog', () => {
  it('"API Keys" opens a bare key dialog with "Save Keys" and the stored key masked', async () => {
    const { user } = renderApp(core());
    await openFromHeader(user, 'API Keys');
    expect(within(settings()!).queryByRole('tablist')).toBeNull();
    expect(footButton('Save Keys')).not.toBeNull();
    await waitFor(() => expect(keyField().value).toBe(STORED_KEY));
    expect(keyField()).toHaveAttribute('type', 'password');
    expect(keyField()).toHaveAttribute('placeholder', 'sk-...');
  });

  it('"Settings" opens the tab list on Preferences without "Save Keys" until the API Keys tab is chosen', async () => {
    const { user } = renderApp(core());
    await openFromHeader(user, 'Settings');
    const tabs = within(settings()!).getByRole('tablist');
    expect(within(tabs).getAllByRole('tab').map((t) => t.textContent)).toEqual(['API Keys', 'Preferences', 'Data', 'About']);
    expect(within(tabs).getByRole('tab', { name: 'Preferences' })).toHaveAttribute('aria-selected', 'true');
    expect(within(settings()!).getByLabelText('Default Model')).toHaveValue('gpt-4o-mini');
    expect(footButton('Save Keys')).toBeNull();

    await user.click(within(tabs).getByRole('tab', { name: 'API Keys' }));
    expect(footButton('Save Keys')).not.toBeNull();
    await waitFor(() => expect(keyField().value).toBe(STORED_KEY));
  });

  it('a failed key load logs "Failed to load OpenAI key:" and empties the field', async () => {
    const bridge = core();
    const { user } = renderApp(bridge);
    await openFromHeader(user, 'API Keys');
    await user.type(keyField(), 'typed');
    await user.click(closeFoot());
    bridge.on('get_api_key', () => Promise.reject('Failed to unseal the API key: no keyring'));
    await openFromHeader(user, 'API Keys');
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Failed to load OpenAI key:', expect.anything()));
    expect(keyField().value).toBe('');
  });

  it.each([
    ['the X', () => within(settings()!).getAllByRole('button', { name: 'Close' }).find((b) => b.textContent !== 'Close')!],
    ['"Close"', closeFoot],
    ['the backdrop', () => screen.getByTestId('dialog-backdrop')],
  ])('%s closes without saving, and the next opening shows the stored key again', async (_, target) => {
    const bridge = core();
    const { user } = renderApp(bridge);
    await openFromHeader(user, 'API Keys');
    await waitFor(() => expect(keyField().value).toBe(STORED_KEY));
    await user.clear(keyField());
    await user.type(keyField(), 'sk-typed-not-saved');
    await user.click(target());
    expect(settings()).toBeNull();
    expect(bridge.argsOf('save_api_key')).toEqual([]);

    await openFromHeader(user, 'API Keys');
    await waitFor(() => expect(keyField().value).toBe(STORED_KEY));
  });

  it('keeps the default model and the shown tab state across closing; the tab follows the opening button', async () => {
    const { user } = renderApp(core());
    await openFromHeader(user, 'Settings');
    await user.selectOptions(within(settings()!).getByLabelText('Default Model'), 'gpt-4-turbo');
    await user.click(within(settings()!).getByRole('tab', { name: 'About' }));
    await user.click(closeFoot());
    await openFromHeader(user, 'Settings');
    expect(within(settings()!).getByRole('tab', { name: 'Preferences' })).toHaveAttribute('aria-selected', 'true');
    expect(within(settings()!).getByLabelText('Default Model')).toHaveValue('gpt-4-turbo');
  });
});

describe('saving keys', () => {
  it.each([
    ['an empty field sends nothing', '', []],
    ['a blank field sends nothing and never removes the stored key', '   ', []],
    ['a key with spaces around it is sent as typed', '  sk-new-key  ', ['  sk-new-key  ']],
  ])('%s; the dialog closes 500 ms later', async (_, typed, sent) => {
    const bridge = core({ apiKeys: {} });
    const { user } = renderApp(bridge);
    await openFromHeader(user, 'API Keys');
    await waitFor(() => expect(bridge.argsOf('get_api_key')).toHaveLength(1));
    if (typed) await user.type(keyField(), typed);
    await user.click(footButton('Save Keys')!);
    await act(() => vi.advanceTimersByTimeAsync(CLOSE_AFTER_SAVE_MS - 50));
    expect(settings()).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(settings()).toBeNull();
    expect(bridge.argsOf('save_api_key').map((a) => a.key)).toEqual(sent);
    for (const args of bridge.argsOf('save_api_key')) expect(args.provider).toBe('openai');
  });

  it('shows "Saving..." while saving; a failure logs "Failed to save API keys:" and keeps the dialog with the typed key', async () => {
    const bridge = core();
    const saving = deferred<unknown>();
    bridge.on('save_api_key', () => saving.promise);
    const { user } = renderApp(bridge);
    await openFromHeader(user, 'API Keys');
    await waitFor(() => expect(keyField().value).toBe(STORED_KEY));
    await user.clear(keyField());
    await user.type(keyField(), 'sk-refused');
    await user.click(footButton('Save Keys')!);
    expect(footButton('Saving...')).toBeDisabled();

    saving.reject('Failed to seal the API key: no keyring');
    await waitFor(() => expect(footButton('Save Keys')).toBeEnabled());
    expect(console.error).toHaveBeenCalledWith('Failed to save API keys:', 'Failed to seal the API key: no keyring');
    await act(() => vi.advanceTimersByTimeAsync(CLOSE_AFTER_SAVE_MS * 2));
    expect(settings()).not.toBeNull();
    expect(keyField().value).toBe('sk-refused');
  });

  it('without a keyring service the dialog says what to do, keeps the typed key and clears the note on the next edit', async () => {
    const bridge = core({ apiKeys: {} });
    const noKeyring =
      'No keyring service was found: install or start one (for example GNOME Keyring or KeePassXC with its Secret Service), then save the key again';
    bridge.on('save_api_key', () => Promise.reject(noKeyring));
    const { user } = renderApp(bridge);
    await openFromHeader(user, 'API Keys');
    await waitFor(() => expect(bridge.argsOf('get_api_key')).toHaveLength(1));
    await user.type(keyField(), 'sk-typed-key');
    await user.click(footButton('Save Keys')!);

    const alert = await within(settings()!).findByRole('alert');
    expect(alert).toHaveTextContent(`The key was not saved. ${noKeyring}.`);
    expect(keyField()).toHaveAttribute('aria-describedby', alert.id);
    await act(() => vi.advanceTimersByTimeAsync(CLOSE_AFTER_SAVE_MS * 2));
    expect(settings()).not.toBeNull();
    expect(keyField().value).toBe('sk-typed-key');

    await user.type(keyField(), 'x');
    expect(within(settings()!).queryByRole('alert')).toBeNull();
  });

  it('a close scheduled by a save does not close the dialog when it was closed and opened again', async () => {
    const { user } = renderApp(core());
    await openFromHeader(user, 'API Keys');
    await user.click(footButton('Save Keys')!);
    await user.click(closeFoot());
    await openFromHeader(user, 'API Keys');
    await act(() => vi.advanceTimersByTimeAsync(CLOSE_AFTER_SAVE_MS * 2));
    expect(settings()).not.toBeNull();
  });
});

describe('About tab', () => {
  it('"Contact Support" opens the dialog\'s own support dialog above it, discarded when settings closes', async () => {
    const { user } = renderApp(core());
    await openFromHeader(user, 'Settings');
    await user.click(within(settings()!).getByRole('tab', { name: 'About' }));
    expect(within(settings()!).getByText('0.1.0')).toBeInTheDocument();
    await user.click(within(settings()!).getByRole('button', { name: 'Contact Support' }));
    const dialogs = screen.getAllByRole('dialog');
    expect(dialogs.map((d) => d.getAttribute('aria-labelledby') && document.getElementById(d.getAttribute('aria-labelledby')!)?.textContent)).toEqual([
      'Settings',
      'Contact Support',
    ]);
    // The chat screen's own support dialog stays closed.
    expect(screen.getByRole('button', { name: 'Contact Support', expanded: false })).toBeInTheDocument();

    await user.click(within(settings()!).getAllByRole('button', { name: 'Close' }).find((b) => b.textContent === 'Close')!);
    expect(screen.queryAllByRole('dialog')).toEqual([]);
    await openFromHeader(user, 'Settings');
    expect(screen.getAllByRole('dialog')).toHaveLength(1);
  });

  it('"Check for Updates" asks no service and says how updates arrive', async () => {
    const bridge = core();
    const { user } = renderApp(bridge);
    await openFromHeader(user, 'Settings');
    await user.click(within(settings()!).getByRole('tab', { name: 'About' }));
    const before = bridge.calls.length;
    await user.click(within(settings()!).getByRole('button', { name: 'Check for Updates' }));
    expect(within(settings()!).getByRole('status')).toHaveTextContent(UPDATE_NOTE);
    expect(bridge.calls.length).toBe(before);
  });

  it('"Get Key" is a new-window https link, which the shell opens in the default browser', async () => {
    const { user } = renderApp(core());
    await openFromHeader(user, 'API Keys');
    const link = within(settings()!).getByRole('link', { name: 'Get Key' });
    expect(link).toHaveAttribute('href', 'https://platform.openai.com/api-keys');
    expect(link).toHaveAttribute('target', '_blank');
  });
});

describe('Data tab', () => {
  async function openData(user: ReturnType<typeof userEvent.setup>) {
    await openFromHeader(user, 'Settings');
    await user.click(within(settings()!).getByRole('tab', { name: 'Data' }));
  }

  it('shows the data folder the core uses', async () => {
    const { user } = renderApp(core());
    await openData(user);
    await waitFor(() => expect(screen.getByTestId('storage-location')).toHaveTextContent('/home/tester/.local/share/com.quillo.app'));
  });

  it('exports to the path chosen in the save dialog, and does nothing when the dialog is cancelled', async () => {
    const bridge = core();
    const { user } = renderApp(bridge);
    await openData(user);
    await user.click(within(settings()!).getByRole('button', { name: 'Export All Conversations' }));
    await waitFor(() => expect(bridge.argsOf('choose_export_path')).toHaveLength(1));
    expect(bridge.argsOf('export_all_data')).toEqual([]);
    expect(screen.getByTestId('data-status')).toHaveTextContent(/^$/);

    bridge.on('choose_export_path', () => '/tmp/out/quillo-export.json');
    await user.click(within(settings()!).getByRole('button', { name: 'Export All Conversations' }));
    await waitFor(() =>
      expect(screen.getByTestId('data-status')).toHaveTextContent('Exported 2 conversations and 3 messages to /tmp/out/quillo-export.json'),
    );
    expect(bridge.argsOf('export_all_data')).toEqual([{ path: '/tmp/out/quillo-export.json' }]);
  });

  it('shows why an export failed', async () => {
    const bridge = core();
    bridge.on('choose_export_path', () => '/nope/x.json');
    bridge.on('export_all_data', () => Promise.reject('Failed to write the export: Permission denied'));
    const { user } = renderApp(bridge);
    await openData(user);
    await user.click(within(settings()!).getByRole('button', { name: 'Export All Conversations' }));
    await waitFor(() =>
      expect(screen.getByTestId('data-status')).toHaveTextContent('Export failed: Failed to write the export: Permission denied'),
    );
  });

  it('"Clear All Data" asks first; confirmed, it empties the screen and tells the memory pane to reload', async () => {
    const bridge = core();
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    const { user, chatScreen } = renderApp(bridge);
    await waitFor(() => expect(chatScreen.screen.get().messages).toHaveLength(2));
    await openData(user);
    const clear = within(settings()!).getByRole('button', { name: 'Clear All Data' });

    await user.click(clear);
    expect(confirm).toHaveBeenLastCalledWith(CLEAR_CONFIRMATION);
    expect(bridge.argsOf('clear_all_data')).toEqual([]);
    expect(chatScreen.screen.get().currentConversationId).toBe('a');

    const counter = chatScreen.screen.get().memoryRefreshCounter;
    await user.click(clear);
    await waitFor(() => expect(screen.getByTestId('data-status')).toHaveTextContent('All conversations, memories and attachments were deleted.'));
    expect(bridge.argsOf('clear_all_data')).toHaveLength(1);
    const state = chatScreen.screen.get();
    expect(state.currentConversationId).toBeNull();
    expect(state.messages).toEqual([]);
    expect(state.memoryRefreshCounter).toBe(counter + 1);
    expect(chatScreen.conversations.conversations()).toEqual([]);
    expect(bridge.argsOf('get_api_key').length).toBeGreaterThan(0);
    expect(bridge.calls.some((c) => c.command === 'save_api_key')).toBe(false);
  });
});

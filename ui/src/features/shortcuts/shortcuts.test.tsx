import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import App from '../../App';
import { createChatScreen } from '../../app/chat-screen';
import { conversation, fakeCore, message } from '../../test/fakeBridge';
import { LAST_REPLY_COPIED, NO_REPLY_TO_COPY } from './state/use-shortcuts';

const alpha = conversation('a', 'Alpha', 200);
const beta = conversation('b', 'Beta', 100);
const reply = '# Plan\n\n```js\nconst x = 1;\n```\n\nDone **well**.';

function start(messages = [message('a1', 'a', 'user', 'question'), message('a2', 'a', 'assistant', reply)]) {
  const bridge = fakeCore({ conversations: [alpha, beta], messages: { a: messages } }).install();
  const chat = createChatScreen();
  render(<App chatScreen={chat} />);
  return { bridge, chat };
}

const press = (target: Element | Document | Window, key: string, mods: Partial<KeyboardEventInit> = {}) =>
  act(() => {
    fireEvent.keyDown(target, { key, bubbles: true, cancelable: true, ...mods });
  });

async function loaded() {
  const setup = start();
  await screen.findByText('question');
  return setup;
}

describe('keyboard shortcuts on the chat screen', () => {
  it('Ctrl+N starts a new conversation; not while a name is being typed', async () => {
    const { bridge, chat } = await loaded();
    await press(document.body, 'n', { ctrlKey: true });
    await waitFor(() => expect(bridge.argsOf('create_conversation')).toEqual([{ title: 'New Conversation' }]));
    await waitFor(() => expect(chat.screen.get().currentConversationId).toBe('new-1'));

    await press(document.body, 'F2');
    const field = await screen.findByTestId('rename-field');
    await press(field, 'n', { ctrlKey: true });
    expect(bridge.argsOf('create_conversation')).toHaveLength(1);
    expect(screen.getByTestId('rename-field')).toBe(field);
  });

  it('Ctrl+, opens the settings and Ctrl+/ the sheet of every shortcut, again to close it', async () => {
    const { chat } = await loaded();
    await press(document.body, ',', { ctrlKey: true });
    expect(chat.screen.get().settingsOpen).toBe(true);
    // With the settings open no other shortcut acts.
    await press(document.activeElement!, '/', { ctrlKey: true });
    expect(chat.screen.get().shortcutsOpen).toBe(false);
    act(() => chat.screen.set({ settingsOpen: false }));

    await press(document.body, '/', { ctrlKey: true });
    const sheet = await screen.findByRole('dialog', { name: 'Keyboard shortcuts' });
    for (const text of ['New conversation', 'Open settings', 'Stop the reply being written', 'Copy the last reply', 'Rename the current conversation', 'Show these shortcuts']) {
      expect(sheet).toHaveTextContent(text);
    }
    await press(document.activeElement!, '/', { ctrlKey: true });
    expect(screen.queryByRole('dialog', { name: 'Keyboard shortcuts' })).toBeNull();
  });

  it('Escape stops a streaming reply, but not while a dialog is open', async () => {
    const { chat } = await loaded();
    const stop = vi.fn();
    act(() => chat.screen.set({ isStreaming: true, stopStreaming: stop }));
    act(() => chat.screen.set({ usageOpen: true }));
    await press(document.activeElement ?? document.body, 'Escape');
    expect(stop).not.toHaveBeenCalled();
    act(() => chat.screen.set({ usageOpen: false }));
    await press(document.body, 'Escape');
    expect(stop).toHaveBeenCalledTimes(1);
  });

  it('Ctrl+Shift+C copies the last reply exactly, from the composer too', async () => {
    const { bridge } = await loaded();
    await press(screen.getByRole('textbox', { name: 'Message' }), 'C', { ctrlKey: true, shiftKey: true });
    await waitFor(() => expect(bridge.argsOf('copy_to_clipboard')).toEqual([{ text: reply }]));
    expect(await screen.findByText(LAST_REPLY_COPIED)).toBeInTheDocument();
  });

  it('Ctrl+Shift+C says so when there is no reply yet', async () => {
    const { bridge } = start([message('a1', 'a', 'user', 'question')]);
    await screen.findByText('question');
    await press(document.body, 'C', { ctrlKey: true, shiftKey: true });
    expect(await screen.findByText(NO_REPLY_TO_COPY)).toBeInTheDocument();
    expect(bridge.argsOf('copy_to_clipboard')).toEqual([]);
  });

  it('F2 opens the current conversation\'s name for editing; Enter saves it in place', async () => {
    const { bridge } = await loaded();
    await press(document.body, 'F2');
    const field = (await screen.findByTestId('rename-field')) as HTMLInputElement;
    expect(field.value).toBe('Alpha');
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: '  Alpha, renamed  ' } });
    await press(field, 'Enter');
    await waitFor(() => expect(bridge.argsOf('rename_conversation')).toEqual([{ id: 'a', title: 'Alpha, renamed' }]));
    await waitFor(() => expect(screen.getByTestId('conversation-title')).toHaveTextContent('Alpha, renamed'));
    const menu = screen.getByRole('dialog', { name: 'Conversation menu' });
    // Renamed in place: the list order is the same.
    expect(within(menu).getAllByRole('listitem').map((row) => row.textContent)).toEqual(['Alpha, renamed', 'Beta']);
    expect(screen.queryByTestId('rename-field')).toBeNull();
  });
});

import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ChatScreenProvider, createChatScreen, type ChatScreen } from '../../../app/chat-screen';
import { conversation, deferred, fakeCore, type FakeBridge } from '../../../test/fakeBridge';
import { Composer } from './Composer';
import { MessageList } from './MessageList';

let bridge: FakeBridge;
let chat: ChatScreen;

function renderChat() {
  bridge = fakeCore({ conversations: [conversation('c', 'Chat')] }).install();
  chat = createChatScreen();
  chat.screen.set({ currentConversationId: 'c' });
  const user = userEvent.setup();
  render(
    <ChatScreenProvider value={chat}>
      <MessageList />
      <Composer />
    </ChatScreenProvider>,
  );
  return user;
}

const textArea = () => screen.getByRole('textbox', { name: 'Message' }) as HTMLTextAreaElement;
const sends = () => bridge.argsOf('send_message_streaming').map((a) => a.message);

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
  URL.createObjectURL = vi.fn((file: Blob) => `blob:preview/${(file as File).name}`);
  URL.revokeObjectURL = vi.fn();
});
afterEach(() => chat?.dispose());

describe('keys in the text area', () => {
  it.each([
    { typed: '{Enter}', text: '', sent: [] },
    { typed: '   {Enter}', text: '   ', sent: [] },
    { typed: '{Control>}{Enter}{/Control}', text: '', sent: [] },
    { typed: 'hi{Enter}', text: '', sent: ['hi'] },
    { typed: 'hi{Control>}{Enter}{/Control}', text: '', sent: ['hi'] },
    { typed: 'hi{Meta>}{Shift>}{Enter}{/Shift}{/Meta}', text: '', sent: ['hi'] },
    { typed: 'hi{Shift>}{Enter}{/Shift}there', text: 'hi\nthere', sent: [] },
  ])('$typed leaves "$text" and sends $sent', async ({ typed, text, sent }) => {
    const user = renderChat();
    expect(textArea()).toHaveFocus();
    await user.type(textArea(), typed);
    await waitFor(() => expect(sends()).toEqual(sent));
    if (sent.length === 0) expect(textArea().value).toBe(text);
    else await waitFor(() => expect(textArea().value).toBe(text));
  });
});

describe('toolbar', () => {
  it('disables Send for a blank text and swaps it for Stop while a reply streams', async () => {
    const user = renderChat();
    const held = deferred<null>();
    bridge.on('send_message_streaming', () => held.promise);
    expect(screen.getByRole('button', { name: /^Send/ })).toBeDisabled();
    await user.type(textArea(), 'tell me');
    const send = screen.getByRole('button', { name: /^Send/ });
    expect(send).toHaveAttribute('title', 'Send message (Ctrl + Enter)');
    await user.click(send);

    const stop = await screen.findByRole('button', { name: 'Stop generation' });
    expect(textArea()).toBeDisabled();
    expect(textArea()).toHaveAttribute('placeholder', 'AI is responding...');
    expect(screen.getByRole('button', { name: 'Voice input' })).toBeDisabled();
    act(() => bridge.emit('stream_chunk', { conversation_id: 'c', chunk: 'Once upon' }));
    await user.click(stop);

    expect(screen.queryByRole('button', { name: 'Stop generation' })).toBeNull();
    expect(textArea()).toBeEnabled();
    // The streamed text is drawn at the next frame, marked stopped at once.
    await waitFor(() =>
      expect(
        within(screen.getByTestId('message-list'))
          .getAllByRole('listitem')
          .map((r) => r.textContent),
      ).toEqual(['tell me', 'Once uponStopped']),
    );
    expect(bridge.argsOf('stop_streaming')).toEqual([{ conversationId: 'c' }]);
    await act(async () => held.resolve(null));
  });

  it('chooses a model from the menu grouped by provider', async () => {
    const user = renderChat();
    await user.click(screen.getByRole('button', { name: 'Model: GPT-4o Mini' }));
    const menu = screen.getByRole('menu', { name: 'Models' });
    const group = within(menu).getByRole('group', { name: 'OpenAI' });
    expect(within(group).getAllByRole('menuitemradio').map((r) => [r.textContent, r.getAttribute('aria-checked')])).toEqual([
      ['GPT-4o Mini', 'true'],
      ['GPT-4o', 'false'],
      ['GPT-4 Turbo', 'false'],
    ]);
    await user.click(within(group).getByRole('menuitemradio', { name: 'GPT-4 Turbo' }));
    expect(screen.queryByRole('menu')).toBeNull();
    expect(chat.screen.get().selectedModel).toBe('gpt-4-turbo');

    await user.click(screen.getByRole('button', { name: 'Model: GPT-4 Turbo' }));
    await user.click(screen.getByRole('menuitem', { name: 'Configure API Keys' }));
    expect(screen.queryByRole('menu')).toBeNull();
    await user.click(screen.getByRole('button', { name: 'Model: GPT-4 Turbo' }));
    await user.click(screen.getByTestId('model-menu-backdrop'));
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('previews picked files with their sizes, refuses one over 10 MB, and removes on X', async () => {
    const user = renderChat();
    const picked = [
      new File(['x'.repeat(512)], 'cat.png', { type: 'image/png' }),
      new File(['x'.repeat(1536)], 'notes.pdf', { type: 'application/pdf' }),
      new File(['x'.repeat(3 * 1024 * 1024)], 'dog.jpg', { type: 'image/jpeg' }),
    ];
    const huge = new File(['x'], 'huge.png', { type: 'image/png' });
    Object.defineProperty(huge, 'size', { value: 10 * 1024 * 1024 + 1 });
    fireEvent.change(screen.getByTestId('file-picker'), { target: { files: [...picked, huge] } });

    const preview = screen.getByRole('list', { name: 'Attached files' });
    const tiles = within(preview).getAllByRole('listitem');
    expect(tiles.map((t) => t.getAttribute('data-file-name'))).toEqual(['cat.png', 'notes.pdf', 'dog.jpg']);
    expect(tiles.map((t) => t.textContent)).toEqual(['cat.png512 B', 'notes.pdf1.5 KB', 'dog.jpg3.0 MB']);
    expect(within(tiles[0]).getByRole('img', { name: 'cat.png' })).toHaveAttribute('src', 'blob:preview/cat.png');
    expect(within(tiles[1]).queryByRole('img')).toBeNull();
    expect(screen.getByRole('alert')).toHaveTextContent('huge.png is too large (max 10MB)');

    await user.click(within(tiles[0]).getByRole('button', { name: 'Remove' }));
    expect(chat.screen.get().attachedFiles.map((f) => f.name)).toEqual(['notes.pdf', 'dog.jpg']);
    // The old addresses were released when the list changed.
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:preview/cat.png');
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:preview/dog.jpg');
  });
});

describe('message list', () => {
  it('shows the waiting indicator while a send with images waits, and opens a sent picture larger', async () => {
    const user = renderChat();
    const picture = 'data:image/png;base64,iVBORw0KGgo=';
    act(() =>
      chat.screen.set({
        isLoading: true,
        messages: [
          { id: 'temp-1', conversation_id: 'c', role: 'user', content: 'a  b\nc', timestamp: 1, images: [picture] },
        ],
      }),
    );
    expect(screen.getByTestId('waiting-indicator')).toHaveTextContent('AIThinking...');
    const row = within(screen.getByTestId('message-list')).getByRole('listitem');
    expect(within(row).getByText((_, el) => el?.tagName === 'P' && el.textContent === 'a  b\nc')).toHaveClass(
      'whitespace-pre-wrap',
    );
    await user.click(within(row).getByRole('button', { name: 'Show attachment-0 larger' }));
    const viewer = screen.getByRole('dialog', { name: 'attachment-0' });
    expect(within(viewer).getByTestId('image-viewer-picture')).toHaveAttribute('src', picture);
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

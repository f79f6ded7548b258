import { act, fireEvent, render, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import App from '../../../App';
import { createChatScreen } from '../../../app/chat-screen';
import { conversation, deferred, fakeCore, message } from '../../../test/fakeBridge';

const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));
// A reply's text is drawn at most once per animation frame.
const nextFrame = () => act(() => new Promise((resolve) => setTimeout(resolve, 50)));

function core() {
  return fakeCore({
    conversations: [conversation('c1', 'Colours', 1_700_000_200)],
    messages: {
      c1: [
        message('u1', 'c1', 'user', 'name a colour'),
        message('r1', 'c1', 'assistant', 'Blue'),
        message('u2', 'c1', 'user', 'another'),
        message('r2', 'c1', 'assistant', 'Red'),
      ],
    },
  }).install();
}

async function renderApp() {
  const bridge = core();
  const chat = createChatScreen();
  render(<App chatScreen={chat} />);
  await settle();
  await settle();
  return { bridge, chat };
}

const row = (id: string) => document.querySelector<HTMLElement>(`[data-message-id="${id}"]`)!;
const controls = (id: string) => within(row(id)).queryByTestId('reply-versions');

describe('asking again and the versions of a reply', () => {
  it('only the newest reply offers "Ask again"; earlier ones and questions show nothing', async () => {
    await renderApp();
    expect(controls('r2')).not.toBeNull();
    expect(controls('r1')).toBeNull();
    expect(controls('u2')).toBeNull();
    // One version: no switcher yet.
    expect(within(row('r2')).queryByTestId('version-label')).toBeNull();
  });

  it('streams the new answer into the row, then shows ‹ 2/2 › and switches between versions', async () => {
    const { bridge, chat } = await renderApp();
    const held = deferred<unknown>();
    bridge.on('regenerate_reply', () => held.promise);
    await act(async () => within(row('r2')).getByTestId('regenerate').click());
    await settle();
    expect(bridge.argsOf('regenerate_reply')).toEqual([{ conversationId: 'c1', messageId: 'r2', model: 'gpt-4o-mini' }]);
    // While it streams, the row draws the new text and nothing can be asked again.
    act(() => bridge.emit('stream_chunk', { conversation_id: 'c1', chunk: 'Gre' }));
    act(() => bridge.emit('stream_chunk', { conversation_id: 'c1', chunk: 'en' }));
    await settle();
    expect(chat.screen.get().streamBuffer).toBe('Green');
    expect(chat.screen.get().streamingMessageId).toBe('r2');
    expect(within(row('r2')).getByTestId('regenerate')).toBeDisabled();

    // The stored answer, as the core would have it.
    bridge.on('get_messages', () => [
      message('u1', 'c1', 'user', 'name a colour'),
      message('r1', 'c1', 'assistant', 'Blue'),
      message('u2', 'c1', 'user', 'another'),
      message('r2', 'c1', 'assistant', 'Green'),
    ]);
    bridge.on('get_reply_versions', () => [{ message_id: 'r2', shown: 2, count: 2 }]);
    await act(async () => held.resolve({ message_id: 'r2', shown: 2, count: 2 }));
    await settle();
    await settle();
    await nextFrame();
    expect(chat.screen.get().isStreaming).toBe(false);
    expect(row('r2')).toHaveTextContent('Green');
    expect(within(row('r2')).getByTestId('version-label')).toHaveTextContent('2/2');
    expect(within(row('r2')).getByTestId('next-version')).toBeDisabled();

    bridge.on('show_reply_version', ({ version }) => ({
      message_id: 'r2',
      shown: version,
      count: 2,
      message: message('r2', 'c1', 'assistant', version === 1 ? 'Red' : 'Green'),
    }));
    await act(async () => within(row('r2')).getByTestId('previous-version').click());
    await settle();
    expect(bridge.argsOf('show_reply_version')).toEqual([{ messageId: 'r2', version: 1 }]);
    await nextFrame();
    expect(row('r2')).toHaveTextContent('Red');
    expect(within(row('r2')).getByTestId('version-label')).toHaveTextContent('1/2');
    expect(within(row('r2')).getByTestId('previous-version')).toBeDisabled();
  });

  it('the small menu asks again with another model', async () => {
    const { bridge } = await renderApp();
    fireEvent.click(within(row('r2')).getByTestId('regenerate-models'));
    const menu = within(row('r2')).getByRole('menu');
    await act(async () => within(menu).getByText('GPT-4 Turbo').click());
    await settle();
    expect(bridge.argsOf('regenerate_reply')).toEqual([{ conversationId: 'c1', messageId: 'r2', model: 'gpt-4-turbo' }]);
    expect(within(row('r2')).queryByRole('menu')).toBeNull();
  });

  it('a refusal is shown and leaves the reply as it was', async () => {
    const { bridge, chat } = await renderApp();
    bridge.on('regenerate_reply', () =>
      Promise.reject('A reply is still being written in this conversation: wait for it, or stop it, before asking again'),
    );
    await act(async () => within(row('r2')).getByTestId('regenerate').click());
    await settle();
    await settle();
    expect(chat.screen.get().errorMessage).toContain('A reply is still being written');
    expect(chat.screen.get().isStreaming).toBe(false);
    expect(row('r2')).toHaveTextContent('Red');
  });

  it('nothing is asked while another reply streams', async () => {
    const { bridge, chat } = await renderApp();
    act(() => chat.screen.set({ isStreaming: true, streamingMessageId: 'temp-assistant-1' }));
    expect(controls('r2')).toBeNull();
    act(() => chat.screen.set({ isStreaming: false, streamingMessageId: null }));
    expect(controls('r2')).not.toBeNull();
    expect(bridge.argsOf('regenerate_reply')).toEqual([]);
  });
});

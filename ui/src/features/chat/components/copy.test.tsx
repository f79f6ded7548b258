import { act, fireEvent, render, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import App from '../../../App';
import { createChatScreen } from '../../../app/chat-screen';
import { COPIED_FEEDBACK_MS } from '../../../components/ui/CopyButton';
import { conversation, fakeCore, message } from '../../../test/fakeBridge';

const code = 'def greet(name):\n    return f"Hello, {name}!"\n\n\tindented = "tab kept"';
const plain = 'no language\n  two spaces';
const reply = `Here you are:\n\n\`\`\`python\n${code}\n\`\`\`\n\nand\n\n\`\`\`\n${plain}\n\`\`\`\n\n*Enjoy.*`;
const question = 'Write **greet**\nplease';

function start() {
  const bridge = fakeCore({
    conversations: [conversation('a', 'Alpha', 200)],
    messages: { a: [message('q', 'a', 'user', question), message('r', 'a', 'assistant', reply)] },
  }).install();
  const chat = createChatScreen();
  render(<App chatScreen={chat} />);
  return { bridge, chat };
}

const row = (id: string) => document.querySelector<HTMLElement>(`[data-message-id="${id}"]`)!;
const findRow = (id: string) =>
  waitFor(() => {
    const found = document.querySelector<HTMLElement>(`[data-message-id="${id}"]`);
    if (!found) throw new Error(`no row ${id} yet`);
    return found;
  });

describe('copy buttons', () => {
  it('each code block copies its code exactly, without the head strip', async () => {
    const { bridge } = start();
    await waitFor(() => expect(within(row('r')).getAllByRole('button', { name: 'Copy code' })).toHaveLength(2));
    const [highlighted, unhighlighted] = within(row('r')).getAllByRole('button', { name: 'Copy code' });
    fireEvent.click(highlighted);
    await waitFor(() => expect(bridge.argsOf('copy_to_clipboard')).toEqual([{ text: code }]));
    fireEvent.click(unhighlighted);
    await waitFor(() => expect(bridge.argsOf('copy_to_clipboard')).toEqual([{ text: code }, { text: plain }]));
  });

  it('each message copies its Markdown source, and says "Copied" for a moment', async () => {
    const { bridge } = start();
    const copyReply = await within(await findRow('r')).findByRole('button', { name: 'Copy reply' });
    fireEvent.click(copyReply);
    await waitFor(() => expect(copyReply).toHaveTextContent('Copied'));
    expect(bridge.argsOf('copy_to_clipboard')).toEqual([{ text: reply }]);
    await waitFor(() => expect(copyReply).not.toHaveTextContent('Copied'), { timeout: COPIED_FEEDBACK_MS + 2000 });

    fireEvent.click(within(row('q')).getByRole('button', { name: 'Copy your message' }));
    await waitFor(() => expect(bridge.argsOf('copy_to_clipboard')).toEqual([{ text: reply }, { text: question }]));
  });

  it('says when the copy failed, and why', async () => {
    const { bridge } = start();
    bridge.on('copy_to_clipboard', () => Promise.reject('No clipboard on this display'));
    const copyReply = await within(await findRow('r')).findByRole('button', { name: 'Copy reply' });
    fireEvent.click(copyReply);
    await waitFor(() => expect(copyReply).toHaveTextContent('Copy failed'));
    expect(copyReply).toHaveAttribute('title', 'Copy failed: No clipboard on this display');
  });

  it('a reply still streaming has no copy button yet', async () => {
    const { chat } = start();
    await findRow('r');
    act(() => chat.screen.set({ streamingMessageId: 'r', streamBuffer: 'Here you', isStreaming: true }));
    expect(within(row('r')).queryByRole('button', { name: 'Copy reply' })).toBeNull();
    act(() => chat.screen.set({ streamingMessageId: null, streamBuffer: '', isStreaming: false }));
    expect(within(row('r')).getByRole('button', { name: 'Copy reply' })).toBeInTheDocument();
  });
});

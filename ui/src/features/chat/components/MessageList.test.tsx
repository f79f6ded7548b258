import { act, render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { ChatScreenProvider, createChatScreen } from '../../../app/chat-screen';
import { message } from '../../../test/fakeBridge';
import { MessageList } from './MessageList';

// Counts the list's own drawings (each one windows the whole message list).
const listDrawings = vi.hoisted(() => ({ count: 0 }));
vi.mock('../hooks/use-row-window', async (importActual) => {
  const actual = await importActual<typeof import('../hooks/use-row-window')>();
  return {
    useRowWindow: (...args: Parameters<typeof actual.useRowWindow>) => {
      listDrawings.count++;
      return actual.useRowWindow(...args);
    },
  };
});

const drawn: string[] = [];
vi.mock('../../markdown', () => ({
  MarkdownContent: ({ content }: { content: string }) => {
    drawn.push(content);
    return <div>{content}</div>;
  },
}));

describe('message list while a reply streams', () => {
  it('redraws only the placeholder being filled, at most once a frame', async () => {
    const chat = createChatScreen();
    const stored = Array.from({ length: 40 }, (_, i) =>
      message(`m${i}`, 'c', i % 2 === 0 ? 'user' : 'assistant', `stored ${i}`),
    );
    const placeholder = message('temp-assistant-1', 'c', 'assistant', '');
    chat.screen.set({ messages: [...stored, placeholder] });
    const { container } = render(
      <ChatScreenProvider value={chat}>
        <MessageList />
      </ChatScreenProvider>,
    );
    // Long lists are windowed: each drawn assistant row went through the
    // renderer once, the placeholder last.
    expect(drawn).toHaveLength(container.querySelectorAll('li[data-role="assistant"]').length);
    expect(drawn.at(-1)).toBe('');

    const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));
    const stream = (text: string) =>
      act(() =>
        chat.screen.set((s) => ({
          messages: [...s.messages.slice(0, -1), { ...s.messages[s.messages.length - 1], content: text }],
        })),
      );

    drawn.length = 0;
    // Three fragments within one frame are drawn once, with the latest text.
    for (const text of ['Hel', 'Hello', 'Hello!']) stream(text);
    expect(drawn).toEqual([]);
    await nextFrame();
    await nextFrame();
    expect(drawn).toEqual(['Hello!']);

    stream('Hello! How');
    await nextFrame();
    await nextFrame();
    expect(drawn).toEqual(['Hello!', 'Hello! How']);
    chat.dispose();
  });

  it('follows the stream without drawing the list again: the streaming row once a frame, the end scrolled into view', async () => {
    const chat = createChatScreen();
    const stored = Array.from({ length: 2000 }, (_, i) =>
      message(`m${i}`, 'c', i % 2 === 0 ? 'user' : 'assistant', `stored ${i}`),
    );
    const placeholder = message('temp-assistant-1', 'c', 'assistant', '');
    chat.screen.set({ messages: [...stored, placeholder], streamingMessageId: placeholder.id, streamBuffer: '' });
    const scrolled = vi.fn();
    Element.prototype.scrollIntoView = scrolled;
    const { container } = render(
      <ChatScreenProvider value={chat}>
        <MessageList />
      </ChatScreenProvider>,
    );
    const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));
    await nextFrame();
    await nextFrame();
    drawn.length = 0;
    listDrawings.count = 0;
    scrolled.mockClear();

    let text = '';
    for (let i = 0; i < 300; i++) {
      text += `w${i} `;
      act(() => chat.screen.set({ streamBuffer: text }));
    }
    await nextFrame();
    await nextFrame();
    expect(drawn).toEqual([text]);
    expect(listDrawings.count).toBe(0);
    expect(scrolled).toHaveBeenCalledTimes(1);
    const row = container.querySelector(`li[data-message-id="${placeholder.id}"]`);
    expect(row?.textContent).toContain(text.trim());

    // The stream ends with its text written into the placeholder: nothing new to draw in the row.
    act(() =>
      chat.screen.set((s) => ({
        messages: [...s.messages.slice(0, -1), { ...placeholder, content: text }],
        streamingMessageId: null,
        streamBuffer: '',
      })),
    );
    await nextFrame();
    await nextFrame();
    expect(drawn).toEqual([text]);
    expect(row?.isConnected).toBe(true);
    chat.dispose();
    Reflect.deleteProperty(Element.prototype, 'scrollIntoView');
  });
});

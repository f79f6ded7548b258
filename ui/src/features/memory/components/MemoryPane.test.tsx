import { act, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import App from '../../../App';
import { createChatScreen } from '../../../app/chat-screen';
import type { Memory } from '../../../lib/bridge';
import { conversation, deferred, fakeCore, memory, message } from '../../../test/fakeBridge';

const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

describe('memory pane faces', () => {
  it('no conversation: the empty face', async () => {
    fakeCore().install();
    render(<App chatScreen={createChatScreen()} />);
    await settle();
    expect(screen.getByText('No memories yet')).toBeInTheDocument();
    expect(screen.getByText('Start a conversation to generate your first memory.')).toBeInTheDocument();
    expect(screen.getByText('Memories help the AI remember important context.')).toBeInTheDocument();
    expect(screen.queryByTestId('memory-count')).toBeNull();
  });

  it('while loading an empty list: the graph face with "0 memories" and "Loading...", then the empty face', async () => {
    const core = fakeCore({ conversations: [conversation('c1', 'One')] }).install();
    const answer = deferred<Memory[]>();
    core.on('get_memories', () => answer.promise);
    render(<App chatScreen={createChatScreen()} />);
    await settle();
    expect(screen.getByTestId('memory-count')).toHaveTextContent('0 memories');
    expect(screen.getByText('Loading...')).toBeInTheDocument();
    answer.resolve([]);
    await settle();
    expect(screen.getByText('No memories yet')).toBeInTheDocument();
  });

  it('one memory: the footer says "1 memory"', async () => {
    fakeCore({
      conversations: [conversation('c1', 'One')],
      memories: { c1: [memory('a', 'c1', 'Tea with milk')] },
    }).install();
    render(<App chatScreen={createChatScreen()} />);
    await settle();
    expect(screen.getByTestId('memory-count')).toHaveTextContent(/^1 memory$/);
    expect(screen.queryByText('Loading...')).toBeNull();
  });
});

describe('memory bar', () => {
  it('is disabled with one message and enabled with two; generating reloads the pane', async () => {
    const core = fakeCore({
      conversations: [conversation('c1', 'One')],
      messages: { c1: [message('1', 'c1', 'user', 'hi')] },
    }).install();
    const chat = createChatScreen();
    render(<App chatScreen={chat} />);
    await settle();
    const button = screen.getByRole('button', { name: 'Generate Memory' });
    expect(button).toBeDisabled();

    act(() => chat.screen.set({ messages: [message('1', 'c1', 'user', 'hi'), message('2', 'c1', 'assistant', 'yo')] }));
    expect(button).toBeEnabled();
    core.on('generate_memory', () => null);
    const loadsBefore = core.argsOf('get_memories').length;
    await act(async () => button.click());
    await settle();
    expect(core.argsOf('get_memories').length).toBe(loadsBefore + 1);
    expect(screen.getAllByText('Memory generated successfully!').length).toBeGreaterThan(0);
  });
});

import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import App from '../../../App';
import { createChatScreen } from '../../../app/chat-screen';
import type { MemoryWithTitle } from '../../../lib/bridge';
import { conversation, fakeCore, memory } from '../../../test/fakeBridge';
import { filterMemories } from '../state/memory-views';

const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

function titled(id: string, conversationId: string, title: string, content: string, pinned = false): MemoryWithTitle {
  return { ...memory(id, conversationId, content), conversation_title: title, ...(pinned ? { is_pinned: true } : {}) };
}

async function renderWith(all: MemoryWithTitle[]) {
  const bridge = fakeCore({
    conversations: [conversation('c1', 'Trip', 1_700_000_200), conversation('c2', 'Health', 1_700_000_100)],
  })
    .on('get_all_memories', ({ pinnedOnly }) => (pinnedOnly ? all.filter((m) => m.is_pinned) : all))
    .on('set_memory_pinned', () => null)
    .install();
  const chat = createChatScreen();
  render(<App chatScreen={chat} />);
  await settle();
  return { bridge, chat };
}

const tab = (name: string) => screen.getByRole('tab', { name });
const rows = () => Array.from(document.querySelectorAll<HTMLElement>('[data-memory-row]'));

describe('memory pane views', () => {
  it('"All" lists every memory newest first with its title, drawing only the rows in view', async () => {
    const all = Array.from({ length: 20_000 }, (_, i) =>
      titled(`m${i}`, i % 2 ? 'c1' : 'c2', i % 2 ? 'Trip' : 'Health', `Memory number ${i}`),
    );
    const { bridge } = await renderWith(all);
    await act(async () => tab('All').click());
    await settle();
    expect(tab('All')).toHaveAttribute('aria-selected', 'true');
    expect(bridge.argsOf('get_all_memories')).toEqual([{ pinnedOnly: false }]);
    expect(screen.getByTestId('memory-list-count')).toHaveTextContent('20000 of 20000');
    const drawn = rows();
    expect(drawn.length).toBeGreaterThan(0);
    expect(drawn.length).toBeLessThan(40);
    expect(drawn[0].dataset.memoryRow).toBe('m0');
    expect(drawn[0]).toHaveTextContent('Health');
    expect(drawn[0]).toHaveTextContent('Memory number 0');

    // Scrolled far down: the rows there, and still only a window of them.
    const list = screen.getByTestId('memory-list');
    list.scrollTop = 84 * 15_000;
    fireEvent.scroll(list);
    const later = rows().map((row) => row.dataset.memoryRow);
    expect(later).toContain('m15000');
    expect(later.length).toBeLessThan(40);
  });

  it('the filter keeps memories whose text or title holds every word', async () => {
    await renderWith([
      titled('a', 'c1', 'Trip', 'Train leaves at 9:15'),
      titled('b', 'c2', 'Health', 'Allergic to peanuts'),
      titled('c', 'c1', 'Trip', 'Hotel near the station'),
    ]);
    await act(async () => tab('All').click());
    await settle();
    fireEvent.change(screen.getByLabelText('Filter memories'), { target: { value: 'trip STATION' } });
    expect(rows().map((row) => row.dataset.memoryRow)).toEqual(['c']);
    expect(screen.getByTestId('memory-list-count')).toHaveTextContent('1 of 3');
    fireEvent.change(screen.getByLabelText('Filter memories'), { target: { value: 'nothing like it' } });
    expect(rows()).toHaveLength(0);
    expect(screen.getByText('No memories match.')).toBeInTheDocument();
  });

  it('"Pinned" asks for pinned memories; pin, unpin and open act on the core and the screen', async () => {
    const { bridge, chat } = await renderWith([
      titled('p', 'c2', 'Health', 'Allergic to peanuts', true),
      titled('q', 'c1', 'Trip', 'Train leaves at 9:15'),
    ]);
    await act(async () => tab('Pinned').click());
    await settle();
    expect(bridge.argsOf('get_all_memories')).toEqual([{ pinnedOnly: true }]);
    expect(rows().map((row) => row.dataset.memoryRow)).toEqual(['p']);

    await act(async () => within(rows()[0]).getByRole('button', { name: 'Stop remembering everywhere' }).click());
    await settle();
    expect(bridge.argsOf('set_memory_pinned')).toEqual([{ id: 'p', isPinned: false }]);
    expect(bridge.argsOf('get_all_memories').length).toBe(2); // reloaded after the change

    await act(async () => within(rows()[0]).getByRole('button', { name: 'Show in its conversation' }).click());
    await settle();
    expect(chat.screen.get().currentConversationId).toBe('c2');
    expect(chat.screen.get().revealMemory).toMatchObject({ id: 'p' });
    expect(tab('This conversation')).toHaveAttribute('aria-selected', 'true');
  });
});

describe('filterMemories', () => {
  const list = [titled('a', 'c1', 'Trip', 'Ünïcode Café'), titled('b', 'c1', null as unknown as string, 'plain')];
  it.each([
    ['', ['a', 'b']],
    ['   ', ['a', 'b']],
    ['café', ['a']],
    ['CAFÉ trip', ['a']],
    ['plain', ['b']],
    ['trip plain', []],
  ])('%j → %j', (filter, ids) => {
    expect(filterMemories(list, filter).map((m) => m.id)).toEqual(ids);
  });
});

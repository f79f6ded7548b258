import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import App from '../../../App';
import { createChatScreen } from '../../../app/chat-screen';
import type { Recall } from '../../../lib/bridge';
import { conversation, fakeCore, memory, message } from '../../../test/fakeBridge';
import { chipLabel } from '../state/recalls';

const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

function recall(memoryId: string, rank: number, content: string | null, patch: Partial<Recall> = {}): Recall {
  return {
    memory_id: memoryId,
    rank,
    similarity: 0.5,
    content,
    from_elsewhere: false,
    memory: content === null ? null : { is_active: true, is_pinned: false, conversation_id: 'c1' },
    ...patch,
  };
}

// c1: an earlier reply (kept nothing), a reply that recalled three memories
// (one deleted since, one pinned from c2), and a reply that recalled none.
function core() {
  return fakeCore({
    conversations: [conversation('c1', 'Here', 1_700_000_200), conversation('c2', 'Elsewhere', 1_700_000_100)],
    messages: {
      c1: [
        message('u1', 'c1', 'user', 'old question'),
        message('r1', 'c1', 'assistant', 'old reply'),
        message('u2', 'c1', 'user', 'where do I live?'),
        message('r2', 'c1', 'assistant', 'In Oslo.'),
        message('u3', 'c1', 'user', 'thanks'),
        message('r3', 'c1', 'assistant', 'You are welcome.'),
      ],
      c2: [],
    },
    memories: {
      c1: [memory('oslo', 'c1', 'Lives in Oslo, near the fjord, since 2019 with two cats')],
      c2: [memory('nuts', 'c2', 'Allergic to nuts')],
    },
    recalls: {
      c1: [
        {
          message_id: 'r2',
          recalls: [
            recall('oslo', 1, 'Lives in Oslo, near the fjord, since 2019', { similarity: 0.8123 }),
            recall('gone', 2, null, { similarity: 0.61 }),
            recall('nuts', 3, 'Allergic to nuts', {
              similarity: 0.47,
              from_elsewhere: true,
              memory: { is_active: true, is_pinned: true, conversation_id: 'c2' },
            }),
          ],
        },
        { message_id: 'r3', recalls: [] },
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

const strip = (messageId: string) =>
  document.querySelector<HTMLElement>(`[data-testid="recall-strip"][data-message-id="${messageId}"]`);

describe('the Recalled strip', () => {
  it('names exactly the recalled memories in prompt order; earlier replies show nothing', async () => {
    await renderApp();
    expect(strip('r1')).toBeNull();
    expect(strip('u2')).toBeNull();
    const chips = Array.from(strip('r2')!.querySelectorAll<HTMLElement>('[data-recall-chip]'));
    expect(chips.map((chip) => chip.dataset.recallChip)).toEqual(['oslo', 'gone', 'nuts']);
    expect(chips.map((chip) => chip.dataset.state)).toEqual(['on', 'deleted', 'on']);
    expect(chips[0]).toHaveTextContent('Lives in Oslo, near the fjord,…0.81');
    expect(chips[1]).toHaveTextContent('Deleted memory0.61');
    expect(within(chips[2]).getByLabelText('pinned')).toBeInTheDocument();
    // A reply that recalled nothing offers only its prompt.
    expect(strip('r3')!.querySelectorAll('[data-recall-chip]')).toHaveLength(0);
    expect(within(strip('r3')!).queryByText('Recalled')).toBeNull();
    expect(within(strip('r3')!).getByTestId('what-the-model-saw')).toBeInTheDocument();
  });

  it('a chip opens its card with the text as sent; a second click closes it', async () => {
    await renderApp();
    const chip = strip('r2')!.querySelector<HTMLElement>('[data-recall-chip="oslo"]')!;
    fireEvent.click(chip);
    const card = screen.getByTestId('recall-card');
    expect(card).toHaveTextContent('Lives in Oslo, near the fjord, since 2019');
    expect(card).not.toHaveTextContent('two cats'); // today's text is not what was sent
    expect(card).toHaveTextContent('Memory 1 · similarity 0.81');
    expect(chip).toHaveAttribute('aria-expanded', 'true');
    fireEvent.click(chip);
    expect(screen.queryByTestId('recall-card')).toBeNull();
  });

  it('a deleted memory says so and offers no action', async () => {
    await renderApp();
    fireEvent.click(strip('r2')!.querySelector<HTMLElement>('[data-recall-chip="gone"]')!);
    const card = screen.getByTestId('recall-card');
    expect(within(card).getByTestId('recall-deleted')).toHaveTextContent('This memory has been deleted.');
    expect(within(card).getAllByRole('button').map((button) => button.getAttribute('aria-label'))).toEqual(['Close']);
  });

  it('switch off, pin and edit go to the core and reload the chips', async () => {
    const { bridge } = await renderApp();
    bridge.on('set_memory_pinned', () => null);
    fireEvent.click(strip('r2')!.querySelector<HTMLElement>('[data-recall-chip="oslo"]')!);
    const loads = bridge.argsOf('get_reply_recalls').length;

    await act(async () => screen.getByRole('button', { name: 'Switch off' }).click());
    await settle();
    expect(bridge.argsOf('toggle_memory_active')).toEqual([{ id: 'oslo', isActive: false }]);
    expect(bridge.argsOf('get_reply_recalls').length).toBe(loads + 1);

    await act(async () => screen.getByRole('button', { name: 'Remember everywhere' }).click());
    await settle();
    expect(bridge.argsOf('set_memory_pinned')).toEqual([{ id: 'oslo', isPinned: true }]);

    // Editing starts from the memory's text today, not the text as sent.
    await act(async () => screen.getByRole('button', { name: 'Edit' }).click());
    await settle();
    const area = screen.getByLabelText<HTMLTextAreaElement>('Memory text');
    expect(area.value).toBe('Lives in Oslo, near the fjord, since 2019 with two cats');
    fireEvent.change(area, { target: { value: 'Lives in Bergen' } });
    await act(async () => screen.getByRole('button', { name: 'Save' }).click());
    await settle();
    expect(bridge.argsOf('update_memory')).toEqual([{ id: 'oslo', content: 'Lives in Bergen' }]);
    expect(screen.queryByLabelText('Memory text')).toBeNull();
  });

  it('a memory changed elsewhere (the pane) reloads the chips', async () => {
    const { bridge, chat } = await renderApp();
    const loads = bridge.argsOf('get_reply_recalls').length;
    act(() => chat.screen.set((s) => ({ memoryChangeCounter: s.memoryChangeCounter + 1 })));
    await settle();
    expect(bridge.argsOf('get_reply_recalls').length).toBe(loads + 1);
    expect(bridge.argsOf('get_reply_recalls').at(-1)).toEqual({ conversationId: 'c1' });
  });

  it('a failed action is shown in the card and loses nothing', async () => {
    const { bridge } = await renderApp();
    bridge.on('set_memory_pinned', () => {
      throw 'Memory not found';
    });
    fireEvent.click(strip('r2')!.querySelector<HTMLElement>('[data-recall-chip="nuts"]')!);
    await act(async () => screen.getByRole('button', { name: 'Stop remembering everywhere' }).click());
    await settle();
    expect(within(screen.getByTestId('recall-card')).getByRole('alert')).toHaveTextContent('Memory not found');
    expect(screen.getByTestId('recall-card')).toHaveTextContent('Allergic to nuts');
  });

  it('"Show on the canvas" asks the pane for the card, opening its conversation first', async () => {
    const { chat } = await renderApp();
    fireEvent.click(strip('r2')!.querySelector<HTMLElement>('[data-recall-chip="oslo"]')!);
    fireEvent.click(screen.getByRole('button', { name: 'Show on the canvas' }));
    expect(chat.screen.get().revealMemory).toMatchObject({ id: 'oslo' });
    expect(chat.screen.get().currentConversationId).toBe('c1');

    fireEvent.click(strip('r2')!.querySelector<HTMLElement>('[data-recall-chip="nuts"]')!);
    fireEvent.click(screen.getByRole('button', { name: 'Show on the canvas' }));
    expect(chat.screen.get().revealMemory).toMatchObject({ id: 'nuts' });
    expect(chat.screen.get().currentConversationId).toBe('c2');
  });

  it('"What the model saw" shows the prompt read-only and says when a text is gone', async () => {
    const { bridge } = await renderApp();
    bridge.on('get_reply_prompt', ({ messageId }) => ({
      message_id: messageId,
      system_prompt: 'Base.\n\n[Memory 1]: Lives in Oslo',
      complete: false,
      recalls: [],
    }));
    fireEvent.click(within(strip('r2')!).getByTestId('what-the-model-saw'));
    await settle();
    const dialog = screen.getByRole('dialog', { name: 'What the model saw' });
    expect(within(dialog).getByTestId('prompt-text').textContent).toBe('Base.\n\n[Memory 1]: Lives in Oslo');
    expect(dialog).toHaveTextContent('has been deleted since');
    expect(bridge.argsOf('get_reply_prompt')).toEqual([{ messageId: 'r2' }]);
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: 'What the model saw' })).toBeNull();
  });
});

describe('chip labels', () => {
  it.each([
    ['Short', 'Short'],
    ['  spaced\n\tout  ', 'spaced out'],
    ['Lives in Oslo, near the fjord, since 2019', 'Lives in Oslo, near the fjord,…'],
    ['Averyveryverylongwordwithoutanyspacesinit', 'Averyveryverylongwordwithoutanys…'],
  ])('%j → %j', (content, label) => {
    expect(chipLabel({ content })).toBe(label);
  });
  it('a deleted memory', () => expect(chipLabel({ content: null })).toBe('Deleted memory'));
});

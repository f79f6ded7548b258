import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import App, { DELETE_CONFIRMATION } from './App';
import type { Attachment, Message } from './lib/bridge';
import {
  type FakeBridge,
  attachment,
  conversation,
  deferred,
  fakeCore,
  message,
  type Deferred,
} from './test/fakeBridge';

const start = conversation('s', 'Start', 300);
const alpha = conversation('a', 'Alpha', 200);
const beta = conversation('b', 'Beta', 100);

const startMessages = [message('s1', 's', 'user', 'start question'), message('s2', 's', 'assistant', 'start answer')];
const alphaMessages = [message('a1', 'a', 'user', 'alpha question')];
const betaMessages = [message('b1', 'b', 'user', 'beta question'), message('b2', 'b', 'assistant', 'beta answer')];

function threeConversations() {
  return fakeCore({
    conversations: [beta, start, alpha],
    messages: { s: startMessages, a: alphaMessages, b: betaMessages },
  });
}

function renderApp(bridge: FakeBridge) {
  bridge.install();
  const user = userEvent.setup();
  render(<App />);
  return user;
}

const headerTitle = () => screen.getByTestId('conversation-title').textContent;
const pill = () => screen.getByTestId('conversation-title').closest('button')!;
const shownMessages = () =>
  within(screen.getByTestId('message-list'))
    .queryAllByRole('listitem')
    .map((row) => row.textContent);
const menu = () => screen.queryByRole('dialog', { name: 'Conversation menu' });
const menuRows = () =>
  within(menu()!)
    .queryAllByRole('listitem')
    .map((row) => row.textContent?.replace('✕', ''));

async function openMenu(user: ReturnType<typeof userEvent.setup>) {
  if (!menu()) await user.click(pill());
  return menu()!;
}

async function choose(user: ReturnType<typeof userEvent.setup>, title: string) {
  await openMenu(user);
  await user.click(within(menu()!).getByRole('button', { name: title }));
}

/** jsdom lays nothing out; the split needs its elements to have a width. */
function giveElementsASize(width = 1000, height = 800) {
  vi.spyOn(HTMLElement.prototype, 'offsetWidth', 'get').mockReturnValue(width);
  vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(height);
  vi.spyOn(Element.prototype, 'getBoundingClientRect').mockReturnValue(
    DOMRect.fromRect({ x: 0, y: 0, width, height }),
  );
}

/** Answers the app's delete confirmation: it names the conversation; "Delete" or "Cancel". */
async function answerDelete(user: ReturnType<typeof userEvent.setup>, title: string, yes: boolean) {
  const dialog = await screen.findByRole('dialog', { name: 'Delete conversation' });
  expect(dialog).toHaveTextContent(`Delete “${title}”?`);
  expect(dialog).toHaveTextContent(DELETE_CONFIRMATION.replace(/^Delete this conversation\? /, ''));
  await user.click(within(dialog).getByRole('button', { name: yes ? 'Delete' : 'Cancel' }));
  expect(screen.queryByRole('dialog', { name: 'Delete conversation' })).toBeNull();
}

async function settle() {
  await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('start', () => {
  it('makes the most recently updated conversation current and loads it whole', async () => {
    const bridge = threeConversations();
    renderApp(bridge);

    await waitFor(() => expect(shownMessages()).toEqual(['start question', 'start answer']));
    expect(headerTitle()).toBe('Start');
    expect(bridge.calls[0].command).toBe('get_conversations');
    expect(bridge.argsOf('get_messages')).toEqual([{ conversationId: 's' }]);
    expect(bridge.argsOf('get_attachments')).toEqual([{ messageId: 's1' }, { messageId: 's2' }]);
  });

  it('shows the empty screen for an empty database', async () => {
    const bridge = fakeCore();
    const user = renderApp(bridge);

    await waitFor(() => expect(bridge.argsOf('get_conversations')).toHaveLength(1));
    expect(headerTitle()).toBe('New Conversation');
    expect(screen.getByText('Start a conversation')).toBeInTheDocument();
    await openMenu(user);
    expect(within(menu()!).getByText('No conversations yet')).toBeInTheDocument();
    expect(within(menu()!).getByText('Create one to get started')).toBeInTheDocument();
    expect(bridge.argsOf('get_messages')).toEqual([]);
  });

  it('lays the chat and memory panes out 60/40 with a 4 px handle between them', async () => {
    giveElementsASize();
    renderApp(threeConversations());
    const handle = screen.getByRole('separator');
    expect(handle).toHaveClass('w-1');
    expect(handle).toHaveAttribute('aria-valuenow', '60');
    expect(handle).toHaveAttribute('aria-valuemin', '30');
    expect(handle).toHaveAttribute('aria-valuemax', '80');
    expect(screen.getByRole('region', { name: 'Memories' })).toBeInTheDocument();
    await waitFor(() => expect(headerTitle()).toBe('Start'));
  });

  it.each([
    [['Home'], '30'],
    [['End'], '80'],
    [['ArrowLeft'], '55'],
    [['End', 'ArrowRight'], '80'],
    [['Home', 'ArrowLeft'], '30'],
  ])('moves the split with %j on the focused handle, within the limits', async (keys, expected) => {
    giveElementsASize();
    renderApp(threeConversations());
    const handle = screen.getByRole('separator');
    handle.focus();
    for (const key of keys) fireEvent.keyDown(handle, { key });
    expect(handle).toHaveAttribute('aria-valuenow', expected);
    await waitFor(() => expect(headerTitle()).toBe('Start'));
  });
});

describe('choosing a conversation', () => {
  it.each([
    ['Alpha answers first', ['a', 'b']],
    ['Beta answers first', ['b', 'a']],
  ])('ends with the last choice when switching quickly (%s)', async (_label, order) => {
    const bridge = threeConversations();
    const pending: Record<string, Deferred<Message[]>> = { a: deferred(), b: deferred() };
    const answers: Record<string, Message[]> = { a: alphaMessages, b: betaMessages };
    bridge.on('get_messages', ({ conversationId }) =>
      conversationId === 's' ? startMessages : pending[String(conversationId)].promise,
    );
    const user = renderApp(bridge);
    await waitFor(() => expect(shownMessages()).toEqual(['start question', 'start answer']));

    await choose(user, 'Alpha');
    expect(menu()).toBeNull();
    expect(shownMessages()).toEqual([]);
    expect(screen.getByText('Start a conversation')).toBeInTheDocument();
    await choose(user, 'Beta');

    for (const id of order) {
      await act(async () => pending[id].resolve(answers[id]));
      await waitFor(() =>
        expect(bridge.argsOf('get_attachments')).toContainEqual({ messageId: answers[id][0].id }),
      );
      await settle();
    }

    expect(headerTitle()).toBe('Beta');
    expect(shownMessages()).toEqual(['beta question', 'beta answer']);
  });

  it('only closes the menu when the current conversation is chosen again', async () => {
    const bridge = threeConversations();
    const user = renderApp(bridge);
    await waitFor(() => expect(shownMessages()).toEqual(['start question', 'start answer']));

    await choose(user, 'Start');
    await settle();
    expect(menu()).toBeNull();
    expect(shownMessages()).toEqual(['start question', 'start answer']);
    expect(bridge.argsOf('get_messages')).toHaveLength(1);
  });

  it('closes the menu on a click beside it', async () => {
    const user = renderApp(threeConversations());
    await waitFor(() => expect(headerTitle()).toBe('Start'));
    await openMenu(user);
    expect(pill()).toHaveAttribute('aria-expanded', 'true');
    await user.click(screen.getByTestId('conversation-menu-backdrop'));
    expect(menu()).toBeNull();
    expect(pill()).toHaveAttribute('aria-expanded', 'false');
  });
});

describe('new conversation', () => {
  it('creates "New Conversation", makes it current with an empty list and closes the menu', async () => {
    const bridge = threeConversations();
    const user = renderApp(bridge);
    await waitFor(() => expect(shownMessages()).toEqual(['start question', 'start answer']));

    await openMenu(user);
    await user.click(within(menu()!).getByRole('button', { name: 'New conversation' }));

    expect(bridge.argsOf('create_conversation')).toEqual([{ title: 'New Conversation' }]);
    expect(menu()).toBeNull();
    await waitFor(() => expect(headerTitle()).toBe('New Conversation'));
    expect(shownMessages()).toEqual([]);
    await openMenu(user);
    expect(menuRows()).toEqual(['New Conversation', 'Start', 'Alpha', 'Beta']);
    expect(within(menu()!).getAllByRole('listitem')[0]).toHaveAttribute('aria-current', 'true');
  });
});

describe('deleting a conversation', () => {
  it.each([
    {
      label: 'cancelled',
      confirmed: false,
      target: 'Start',
      rows: ['Start', 'Alpha', 'Beta'],
      title: 'Start',
      messages: ['start question', 'start answer'],
      deletes: [],
    },
    {
      label: 'the current one',
      confirmed: true,
      target: 'Start',
      rows: ['Alpha', 'Beta'],
      title: 'Alpha',
      messages: ['alpha question'],
      deletes: [{ id: 's' }],
    },
    {
      label: 'another one',
      confirmed: true,
      target: 'Beta',
      rows: ['Start', 'Alpha'],
      title: 'Start',
      messages: ['start question', 'start answer'],
      deletes: [{ id: 'b' }],
    },
  ])('$label', async ({ confirmed, target, rows, title, messages, deletes }) => {
    const bridge = threeConversations();
    const user = renderApp(bridge);
    await waitFor(() => expect(shownMessages()).toEqual(['start question', 'start answer']));

    await openMenu(user);
    await user.click(within(menu()!).getByRole('button', { name: `Delete ${target}` }));
    await answerDelete(user, target, confirmed);
    await waitFor(() => expect(headerTitle()).toBe(title));
    await waitFor(() => expect(shownMessages()).toEqual(messages));
    await settle();
    expect(bridge.argsOf('delete_conversation')).toEqual(deletes);
    expect(menu()).not.toBeNull();
    expect(menuRows()).toEqual(rows);
    expect(shownMessages()).toEqual(messages);
  });

  it('leaves nothing current after deleting the last conversation', async () => {
    const bridge = fakeCore({ conversations: [alpha], messages: { a: alphaMessages } });
    const user = renderApp(bridge);
    await waitFor(() => expect(shownMessages()).toEqual(['alpha question']));

    await openMenu(user);
    await user.click(within(menu()!).getByRole('button', { name: 'Delete Alpha' }));
    await answerDelete(user, 'Alpha', true);

    await waitFor(() => expect(within(menu()!).getByText('No conversations yet')).toBeInTheDocument());
    expect(headerTitle()).toBe('New Conversation');
    expect(shownMessages()).toEqual([]);
    expect(screen.getByText('Start a conversation')).toBeInTheDocument();
  });
});

describe('error notice', () => {
  const banner = () => screen.queryByRole('alert');
  const errorToast = () => document.querySelector('[data-notice="error"]');

  it.each([
    {
      text: 'Failed to load conversation',
      setup: (bridge: FakeBridge) => bridge.on('get_messages', () => Promise.reject('disk I/O error')),
      act: async () => {},
    },
    {
      text: 'Failed to create conversation',
      setup: (bridge: FakeBridge) => bridge.on('create_conversation', () => Promise.reject('database is locked')),
      act: async (user: ReturnType<typeof userEvent.setup>) => {
        await openMenu(user);
        await user.click(within(menu()!).getByRole('button', { name: 'New conversation' }));
      },
    },
    {
      text: 'Failed to delete conversation',
      setup: (bridge: FakeBridge) => {
        bridge.on('delete_conversation', () => Promise.reject('database is locked'));
      },
      act: async (user: ReturnType<typeof userEvent.setup>) => {
        await openMenu(user);
        await user.click(within(menu()!).getByRole('button', { name: 'Delete Alpha' }));
        await answerDelete(user, 'Alpha', true);
      },
    },
  ])('shows "$text" once, in the banner, until the banner\'s ✕', async ({ text, setup, act: trigger }) => {
    const bridge = threeConversations();
    setup(bridge);
    const user = renderApp(bridge);
    await waitFor(() => expect(headerTitle()).toBe('Start'));
    await trigger(user);

    await waitFor(() => expect(banner()).toHaveTextContent(text));
    // The banner is in view: the same words are not repeated in a toast.
    expect(errorToast()).toBeNull();

    await user.click(within(banner()!).getByRole('button', { name: 'Dismiss error' }));
    expect(banner()).toBeNull();
    expect(errorToast()).toBeNull();
  });

  it('shows the error as a toast with its own ✕ while a dialog covers the banner', async () => {
    const bridge = threeConversations();
    const user = renderApp(bridge);
    await waitFor(() => expect(headerTitle()).toBe('Start'));
    bridge.on('get_messages', () => Promise.reject('disk I/O error'));
    await choose(user, 'Alpha');
    await waitFor(() => expect(banner()).toHaveTextContent('Failed to load conversation'));
    await user.click(screen.getByRole('button', { name: 'Usage' }));
    await waitFor(() => expect(errorToast()).toHaveTextContent('Failed to load conversation'));
    await user.click(within(errorToast() as HTMLElement).getByRole('button', { name: 'Close notice' }));
    expect(errorToast()).toBeNull();
    expect(banner()).toBeNull();
  });

  it('keeps the list and the messages when the delete fails', async () => {
    const bridge = threeConversations().on('delete_conversation', () => Promise.reject('database is locked'));
    const user = renderApp(bridge);
    await waitFor(() => expect(shownMessages()).toEqual(['start question', 'start answer']));

    await openMenu(user);
    await user.click(within(menu()!).getByRole('button', { name: 'Delete Start' }));
    await answerDelete(user, 'Start', true);
    await waitFor(() => expect(banner()).toHaveTextContent('Failed to delete conversation'));
    expect(menuRows()).toEqual(['Start', 'Alpha', 'Beta']);
    expect(headerTitle()).toBe('Start');
    expect(shownMessages()).toEqual(['start question', 'start answer']);
  });

  it('logs a failed load with its lead text and keeps the messages on screen', async () => {
    const bridge = threeConversations();
    const user = renderApp(bridge);
    await waitFor(() => expect(shownMessages()).toEqual(['start question', 'start answer']));

    bridge.on('get_messages', () => Promise.reject('disk I/O error'));
    await choose(user, 'Alpha');
    await waitFor(() => expect(banner()).toHaveTextContent('Failed to load conversation'));
    expect(console.error).toHaveBeenCalledWith('Failed to load messages:', 'disk I/O error');
    expect(headerTitle()).toBe('Alpha');
  });

  it('is cleared when a new conversation is created from the menu', async () => {
    const bridge = threeConversations().on('get_messages', ({ conversationId }) =>
      conversationId === 's' ? Promise.reject('disk I/O error') : [],
    );
    const user = renderApp(bridge);
    await waitFor(() => expect(banner()).toHaveTextContent('Failed to load conversation'));

    await openMenu(user);
    await user.click(within(menu()!).getByRole('button', { name: 'New conversation' }));
    await waitFor(() => expect(headerTitle()).toBe('New Conversation'));
    await waitFor(() => expect(banner()).toBeNull());
    expect(errorToast()).toBeNull();
  });
});

describe('attachments', () => {
  it('asks for every message at once and still shows a message whose lookup fails', async () => {
    const messages = [
      message('m1', 's', 'user', 'with picture'),
      message('m2', 's', 'user', 'lookup fails'),
      message('m3', 's', 'assistant', 'plain reply'),
    ];
    const bridge = fakeCore({ conversations: [start], messages: { s: messages } });
    const pending: Record<string, Deferred<Attachment[]>> = { m1: deferred(), m2: deferred(), m3: deferred() };
    bridge.on('get_attachments', ({ messageId }) => pending[String(messageId)].promise);
    renderApp(bridge);

    await waitFor(() => expect(bridge.argsOf('get_attachments')).toHaveLength(3));
    expect(shownMessages()).toEqual([]);

    await act(async () => {
      pending.m2.reject('no such table: message_attachments');
      pending.m3.resolve([]);
      pending.m1.resolve([attachment('x1', 'm1', 'cat.png')]);
    });

    await waitFor(() => expect(shownMessages()).toEqual(['with picture', 'lookup fails', 'plain reply']));
    const rows = within(screen.getByTestId('message-list')).getAllByRole('listitem');
    expect(within(rows[0]).getByRole('img', { name: 'cat.png' })).toHaveAttribute(
      'src',
      attachment('x1', 'm1', 'cat.png').thumbnail_data,
    );
    expect(within(rows[1]).queryByRole('img', { name: /\.png$/ })).toBeNull();
    expect(within(rows[2]).queryByRole('img', { name: /\.png$/ })).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('header and support buttons', () => {
  it.each([
    ['Usage', 'Usage'],
    ['API Keys', 'API Keys'],
    ['Settings', 'Settings'],
    ['Contact Support', 'Contact Support'],
  ])('%s opens its own dialog only', async (clicked, expanded) => {
    const user = renderApp(threeConversations());
    await waitFor(() => expect(headerTitle()).toBe('Start'));
    const names = ['Usage', 'API Keys', 'Settings', 'Contact Support'];
    for (const name of names) {
      expect(screen.getByRole('button', { name })).toHaveAttribute('aria-expanded', 'false');
    }

    await user.click(screen.getByRole('button', { name: clicked }));

    for (const name of names) {
      expect(screen.getByRole('button', { name })).toHaveAttribute('aria-expanded', String(name === expanded));
    }
  });

  it('switches the settings dialog tab with the button used', async () => {
    const user = renderApp(threeConversations());
    await waitFor(() => expect(headerTitle()).toBe('Start'));
    await user.click(screen.getByRole('button', { name: 'Settings' }));
    await user.click(screen.getByRole('button', { name: 'API Keys' }));
    expect(screen.getByRole('button', { name: 'API Keys' })).toHaveAttribute('aria-expanded', 'true');
    expect(screen.getByRole('button', { name: 'Settings' })).toHaveAttribute('aria-expanded', 'false');
  });

  it.each([
    ['Usage', 'View API Usage'],
    ['API Keys', 'Configure API Keys'],
    ['Settings', 'Settings'],
    ['Contact Support', 'Contact Support'],
  ])('%s has the tooltip "%s"', async (name, tooltip) => {
    renderApp(threeConversations());
    expect(screen.getByRole('button', { name })).toHaveAttribute('title', tooltip);
    await waitFor(() => expect(headerTitle()).toBe('Start'));
  });
});

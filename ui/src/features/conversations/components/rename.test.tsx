import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import App from '../../../App';
import { conversation, fakeCore } from '../../../test/fakeBridge';
import { BLANK_NAME, LONGEST_NAME, checkConversationName } from '../state/conversation-name';

const alpha = conversation('a', 'Alpha', 200);
const beta = conversation('b', 'Beta', 100);

async function openMenu() {
  const bridge = fakeCore({ conversations: [alpha, beta] }).install();
  const user = userEvent.setup();
  render(<App />);
  await waitFor(() => expect(screen.getByTestId('conversation-title')).toHaveTextContent('Alpha'));
  await user.click(screen.getByTestId('conversation-title'));
  const menu = screen.getByRole('dialog', { name: 'Conversation menu' });
  return { bridge, user, menu };
}

// user.type clicks first, and in jsdom (no layout) the split's handle takes
// that press; the field already has the focus, so the click is skipped.
const rowTitles = (menu: HTMLElement) => within(menu).getAllByRole('listitem').map((row) => row.textContent);

describe('renaming a conversation from its menu row', () => {
  it('the pencil edits the row in place; Escape cancels without a word to the core and keeps the menu open', async () => {
    const { bridge, user, menu } = await openMenu();
    await user.click(within(menu).getByRole('button', { name: 'Rename Beta' }));
    const field = within(menu).getByTestId('rename-field') as HTMLInputElement;
    expect(field.value).toBe('Beta');
    await user.clear(field);
    await user.type(field, 'Something else', { skipClick: true });
    await user.keyboard('{Escape}');
    expect(screen.getByRole('dialog', { name: 'Conversation menu' })).toBe(menu);
    expect(within(menu).queryByTestId('rename-field')).toBeNull();
    expect(rowTitles(menu)).toEqual(['Alpha', 'Beta']);
    expect(bridge.argsOf('rename_conversation')).toEqual([]);
    // The focus is back on the row.
    await waitFor(() => expect(document.activeElement).toBe(within(menu).getByRole('button', { name: 'Beta' })));
  });

  it('refuses a blank name with a clear text and keeps the field open', async () => {
    const { bridge, user, menu } = await openMenu();
    await user.click(within(menu).getByRole('button', { name: 'Rename Beta' }));
    const field = within(menu).getByTestId('rename-field');
    await user.clear(field);
    await user.type(field, '   {Enter}', { skipClick: true });
    expect(await within(menu).findByRole('alert')).toHaveTextContent(BLANK_NAME);
    expect(field).toHaveAttribute('aria-invalid', 'true');
    expect(bridge.argsOf('rename_conversation')).toEqual([]);
    // Typing again clears the complaint.
    await user.type(field, 'x', { skipClick: true });
    expect(within(menu).queryByRole('alert')).toBeNull();
  });

  it('shows the core\'s refusal and keeps what was typed', async () => {
    const { bridge, user, menu } = await openMenu();
    bridge.on('rename_conversation', () => Promise.reject('That conversation no longer exists'));
    await user.click(within(menu).getByRole('button', { name: 'Rename Beta' }));
    const field = within(menu).getByTestId('rename-field') as HTMLInputElement;
    await user.clear(field);
    await user.type(field, 'Gone{Enter}', { skipClick: true });
    expect(await within(menu).findByRole('alert')).toHaveTextContent('That conversation no longer exists');
    expect(field.value).toBe('Gone');
    expect(bridge.argsOf('rename_conversation')).toEqual([{ id: 'b', title: 'Gone' }]);
    await user.keyboard('{Escape}');
    expect(rowTitles(menu)).toEqual(['Alpha', 'Beta']);
  });

  it('F2 on a focused row renames that row, and Enter stores it', async () => {
    const { bridge, user, menu } = await openMenu();
    within(menu).getByRole('button', { name: 'Beta' }).focus();
    await user.keyboard('{F2}');
    const field = within(menu).getByTestId('rename-field') as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    await user.clear(field);
    await user.type(field, 'Beta two{Enter}', { skipClick: true });
    await waitFor(() => expect(rowTitles(menu)).toEqual(['Alpha', 'Beta two']));
    expect(bridge.argsOf('rename_conversation')).toEqual([{ id: 'b', title: 'Beta two' }]);
    // The header still names the current conversation, which was not renamed.
    expect(screen.getByTestId('conversation-title')).toHaveTextContent('Alpha');
  });

  it('the pencil shows on hover and on keyboard focus only', async () => {
    const { menu } = await openMenu();
    const pencil = within(menu).getByRole('button', { name: 'Rename Alpha' });
    expect(pencil.className).toMatch(/\bopacity-0\b/);
    expect(pencil.className).toMatch(/group-hover:opacity-100/);
    expect(pencil.className).toMatch(/group-focus-within:opacity-100/);
    act(() => pencil.focus());
    fireEvent.keyDown(pencil, { key: 'Enter' });
    expect(within(menu).queryByTestId('rename-field')).toBeNull();
  });
});

describe('checkConversationName', () => {
  it.each([
    ['Trip', { ok: true, name: 'Trip' }],
    ['  Trip \n', { ok: true, name: 'Trip' }],
    ['a\nb\tc', { ok: true, name: 'a b c' }],
    ['', { ok: false, error: BLANK_NAME }],
    [' \n\t ', { ok: false, error: BLANK_NAME }],
    ['😀'.repeat(LONGEST_NAME), { ok: true, name: '😀'.repeat(LONGEST_NAME) }],
    ['x'.repeat(LONGEST_NAME + 1), { ok: false, error: `A conversation's name can be at most 120 characters (this one has 121)` }],
  ])('%j', (text, expected) => {
    expect(checkConversationName(text)).toEqual(expected);
  });
});

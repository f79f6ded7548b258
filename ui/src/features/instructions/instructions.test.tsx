import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import App from '../../App';
import { createChatScreen } from '../../app/chat-screen';
import { conversation, fakeCore, message } from '../../test/fakeBridge';
import { instructionProblem, MAX_INSTRUCTION_CHARS } from './state/instructions';

const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

async function renderApp(preferences = {}) {
  const bridge = fakeCore({
    conversations: [conversation('c1', 'Trip', 1_700_000_200)],
    messages: { c1: [message('u1', 'c1', 'user', 'hi'), message('r1', 'c1', 'assistant', 'hello')] },
    preferences: { default_model: 'gpt-4o-mini', auto_memories: true, ...preferences },
  }).install();
  const chat = createChatScreen();
  render(<App chatScreen={chat} />);
  await settle();
  await settle();
  return { bridge, chat };
}

/** Types into a text field as a user would (React's value tracker sees the change). */
function type(field: HTMLElement, text: string) {
  fireEvent.change(field, { target: { value: text } });
}

describe('the length rule', () => {
  it.each([
    ['empty', '', '', null],
    ['at the bound', 'a'.repeat(MAX_INSTRUCTION_CHARS), '', null],
    ['characters, not UTF-16 units', '😀'.repeat(MAX_INSTRUCTION_CHARS), '', null],
    ['white space around is not counted', `  ${'a'.repeat(MAX_INSTRUCTION_CHARS)}\n`, '', null],
    ['one over in the first', 'a'.repeat(MAX_INSTRUCTION_CHARS + 1), '', '“How should Quillo answer?” is too long: 1501'],
    ['one over in the second', '', 'b'.repeat(MAX_INSTRUCTION_CHARS + 1), '“What should Quillo know about you?” is too long'],
  ])('%s', (_name, answerStyle, aboutUser, problem) => {
    const found = instructionProblem({ answer_style: answerStyle, about_user: aboutUser });
    if (problem === null) expect(found).toBeNull();
    else expect(found).toContain(problem);
  });
});

describe('custom instructions in Settings', () => {
  it('shows the stored texts, saves changes, and refuses too long a text without losing it', async () => {
    const { bridge, chat } = await renderApp({ answer_style: 'Be brief.', about_user: '' });
    act(() => chat.openSettings('preferences'));
    await settle();
    await settle();
    const section = screen.getByTestId('instructions-section');
    const style = within(section).getByLabelText('How should Quillo answer?') as HTMLTextAreaElement;
    const about = within(section).getByLabelText('What should Quillo know about you?') as HTMLTextAreaElement;
    expect(style.value).toBe('Be brief.');
    expect(within(section).getByTestId('save-instructions')).toBeDisabled(); // nothing changed yet

    type(about, 'x'.repeat(MAX_INSTRUCTION_CHARS + 1));
    expect(within(section).getByText(`${MAX_INSTRUCTION_CHARS + 1} / ${MAX_INSTRUCTION_CHARS}`)).toBeInTheDocument();
    await act(async () => within(section).getByTestId('save-instructions').click());
    expect(within(section).getByRole('alert')).toHaveTextContent('is too long');
    expect(bridge.argsOf('set_custom_instructions')).toEqual([]);
    expect(about.value).toHaveLength(MAX_INSTRUCTION_CHARS + 1); // nothing typed is lost

    type(about, 'I live in Oslo.');
    await act(async () => within(section).getByTestId('save-instructions').click());
    await settle();
    expect(bridge.argsOf('set_custom_instructions')).toEqual([{ answerStyle: 'Be brief.', aboutUser: 'I live in Oslo.' }]);
    expect(within(section).getByRole('status')).toHaveTextContent('Saved');
    expect(within(section).queryByRole('alert')).toBeNull();
  });

  it('a refusal from the core is shown and the texts stay', async () => {
    const { bridge, chat } = await renderApp();
    bridge.on('set_custom_instructions', () => Promise.reject('Failed to save the preferences: disk full'));
    act(() => chat.openSettings('preferences'));
    await settle();
    await settle();
    const section = screen.getByTestId('instructions-section');
    const style = within(section).getByLabelText('How should Quillo answer?') as HTMLTextAreaElement;
    type(style, 'Short answers.');
    await act(async () => within(section).getByTestId('save-instructions').click());
    await settle();
    expect(within(section).getByRole('alert')).toHaveTextContent('disk full');
    expect(style.value).toBe('Short answers.');
  });
});

describe("a conversation's own instructions", () => {
  async function openDialog() {
    const app = await renderApp({ answer_style: 'Be brief.', about_user: 'Nurse.' });
    fireEvent.click(screen.getByTestId('conversation-title'));
    await act(async () => screen.getByTestId('conversation-instructions-item').click());
    await settle();
    return { ...app, dialog: screen.getByTestId('conversation-instructions') };
  }

  it('starts on the settings, and saving its own texts overrides them for this conversation', async () => {
    const { bridge, dialog } = await openDialog();
    expect(within(dialog).getByTestId('use-settings-instructions')).toBeChecked();
    expect(within(dialog).getByTestId('settings-instructions-preview')).toHaveTextContent('Be brief.');
    fireEvent.click(within(dialog).getByTestId('use-own-instructions'));
    // Its own texts start from the settings' ones.
    const style = within(dialog).getByLabelText('How should Quillo answer?') as HTMLTextAreaElement;
    expect(style.value).toBe('Be brief.');
    type(style, 'Answer in Norwegian.');
    await act(async () => within(dialog).getByTestId('save-conversation-instructions').click());
    await settle();
    expect(bridge.argsOf('set_conversation_instructions')).toEqual([
      { conversationId: 'c1', answerStyle: 'Answer in Norwegian.', aboutUser: 'Nurse.' },
    ]);
    expect(screen.queryByTestId('conversation-instructions')).toBeNull();
  });

  it('going back to the settings clears the override', async () => {
    const { bridge, dialog } = await openDialog();
    fireEvent.click(within(dialog).getByTestId('use-own-instructions'));
    await act(async () => within(dialog).getByTestId('save-conversation-instructions').click());
    await settle();
    fireEvent.click(screen.getByTestId('conversation-title'));
    await act(async () => screen.getByTestId('conversation-instructions-item').click());
    await settle();
    const again = screen.getByTestId('conversation-instructions');
    expect(within(again).getByTestId('use-own-instructions')).toBeChecked();
    fireEvent.click(within(again).getByTestId('use-settings-instructions'));
    await act(async () => within(again).getByTestId('save-conversation-instructions').click());
    await settle();
    expect(bridge.argsOf('clear_conversation_instructions')).toEqual([{ conversationId: 'c1' }]);
  });

  it('too long a text is refused in the dialog, which stays open', async () => {
    const { bridge, dialog } = await openDialog();
    fireEvent.click(within(dialog).getByTestId('use-own-instructions'));
    type(within(dialog).getByLabelText('What should Quillo know about you?'), 'y'.repeat(MAX_INSTRUCTION_CHARS + 5));
    await act(async () => within(dialog).getByTestId('save-conversation-instructions').click());
    expect(within(dialog).getByRole('alert')).toHaveTextContent('“What should Quillo know about you?” is too long');
    expect(bridge.argsOf('set_conversation_instructions')).toEqual([]);
    expect(screen.getByTestId('conversation-instructions')).toBeInTheDocument();
  });
});

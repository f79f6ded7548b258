import { describe, expect, it } from 'vitest';
import { isTextEntry, shortcutFor, type KeyStroke, type ShortcutContext } from './shortcuts';

const key = (k: string, mods: Partial<KeyStroke> = {}): KeyStroke => ({
  key: k,
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  altKey: false,
  ...mods,
});
const ctrl = (k: string, mods: Partial<KeyStroke> = {}) => key(k, { ctrlKey: true, ...mods });

const idle: ShortcutContext = { dialogOpen: false, sheetOpen: false, typingInField: false, isStreaming: false };
const streaming: ShortcutContext = { ...idle, isStreaming: true };
const inDialog: ShortcutContext = { ...idle, dialogOpen: true, isStreaming: true };
const inSheet: ShortcutContext = { ...idle, dialogOpen: true, sheetOpen: true };
const typing: ShortcutContext = { ...idle, typingInField: true, isStreaming: true };

describe('shortcutFor', () => {
  const cases: [string, KeyStroke, ShortcutContext, string | null][] = [
    ['Ctrl+N', ctrl('n'), idle, 'new-conversation'],
    ['Cmd+N', key('n', { metaKey: true }), idle, 'new-conversation'],
    ['Ctrl+N with Caps Lock', ctrl('N'), idle, 'new-conversation'],
    ['Ctrl+Shift+N is not Ctrl+N', ctrl('N', { shiftKey: true }), idle, null],
    ['Ctrl+Alt+N is not Ctrl+N', ctrl('n', { altKey: true }), idle, null],
    ['plain N types', key('n'), idle, null],
    ['Ctrl+K stays the palette\'s own', ctrl('k'), idle, null],
    ['Ctrl+,', ctrl(','), idle, 'settings'],
    ['Escape while a reply streams', key('Escape'), streaming, 'stop-reply'],
    ['Escape with nothing streaming', key('Escape'), idle, null],
    ['Escape in a dialog while streaming', key('Escape'), inDialog, null],
    ['Shift+Escape', key('Escape', { shiftKey: true }), streaming, null],
    ['Ctrl+Shift+C', ctrl('C', { shiftKey: true }), idle, 'copy-last-reply'],
    ['Ctrl+C is the ordinary copy', ctrl('c'), idle, null],
    ['F2', key('F2'), idle, 'rename-conversation'],
    ['Ctrl+F2', ctrl('F2'), idle, null],
    ['Ctrl+/', ctrl('/'), idle, 'show-shortcuts'],
    ['Ctrl+Shift+7 on a layout whose / is Shift+7', ctrl('/', { shiftKey: true, code: 'Digit7' }), idle, 'show-shortcuts'],
    ['Ctrl+/ by its key position', ctrl('-', { code: 'Slash' }), idle, 'show-shortcuts'],
    ['Ctrl+/ over another dialog', ctrl('/'), inDialog, null],
    ['Ctrl+/ in the sheet closes it', ctrl('/'), inSheet, 'show-shortcuts'],
    ['Ctrl+N in a dialog', ctrl('n'), inDialog, null],
    ['F2 in a dialog', key('F2'), inDialog, null],
    ['Ctrl+, in a dialog', ctrl(','), inDialog, null],
    ['Ctrl+Shift+C in a dialog', ctrl('C', { shiftKey: true }), inDialog, null],
    ['Ctrl+N while typing in a field', ctrl('n'), typing, null],
    ['Escape while typing in a field', key('Escape'), typing, null],
    ['F2 while typing in a field', key('F2'), typing, null],
    ['Ctrl+/ while typing in a field', ctrl('/'), typing, null],
    ['Ctrl+Shift+C while typing in a field', ctrl('C', { shiftKey: true }), typing, null],
  ];
  it.each(cases)('%s', (_name, stroke, context, expected) => {
    expect(shortcutFor(stroke, context)).toBe(expected);
  });
});

describe('isTextEntry', () => {
  it('tells fields whose text would be lost from the composer and from controls', () => {
    document.body.innerHTML = `
      <div data-testid="composer"><textarea id="composer-text"></textarea><input id="file" type="file"></div>
      <input id="name" type="text"><input id="filter" type="search"><textarea id="other"></textarea>
      <input id="box" type="checkbox"><button id="button">b</button><div id="editable" contenteditable="true"></div>`;
    const byId = (id: string) => document.getElementById(id);
    expect(isTextEntry(byId('composer-text'))).toBe(false);
    expect(isTextEntry(byId('file'))).toBe(false);
    expect(isTextEntry(byId('name'))).toBe(true);
    expect(isTextEntry(byId('filter'))).toBe(true);
    expect(isTextEntry(byId('other'))).toBe(true);
    expect(isTextEntry(byId('box'))).toBe(false);
    expect(isTextEntry(byId('button'))).toBe(false);
    expect(isTextEntry(window)).toBe(false);
  });
});

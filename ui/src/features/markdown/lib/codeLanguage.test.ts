import { describe, expect, test } from 'vitest';
import { dropFinalLineBreak, languageFromClassName } from './codeLanguage';

describe('languageFromClassName', () => {
  test.each([
    ['language-js', 'js'],
    ['language-c++', 'c'],
    ['language-objective-c', 'objective'],
    ['language-Python3', 'Python3'],
    ['language-shell_session', 'shell_session'],
    ['language-c#', 'c'],
    [['hljs', 'language-rust'], 'rust'],
    ['language-', undefined],
    ['language-+++', undefined],
    ['lang-js', undefined],
    [undefined, undefined],
    [42, undefined],
  ])('%j -> %j', (className, expected) => {
    expect(languageFromClassName(className)).toBe(expected);
  });
});

describe('dropFinalLineBreak', () => {
  test.each([
    ['a\nb\n', 'a\nb'],
    ['a\nb', 'a\nb'],
    ['a\n\n', 'a\n'],
    ['a\r\n', 'a'],
    ['\n', ''],
    ['', ''],
  ])('%j -> %j', (code, expected) => {
    expect(dropFinalLineBreak(code)).toBe(expected);
  });
});

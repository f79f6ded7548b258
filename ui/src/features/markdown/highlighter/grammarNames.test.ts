import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, test } from 'vitest';
// @ts-expect-error plain JavaScript build script, checked here against the table
import { langDir, nameTable, readGrammars } from '../../../../scripts/make-grammar-names.mjs';
import { grammarNames } from './grammarNames';
import { resolveGrammar } from './resolveGrammar';

describe('grammar names', () => {
  test('the table lists every name and alias of the installed grammars', () => {
    expect(grammarNames).toEqual(nameTable(readGrammars()));
  });

  test('every grammar it names can be loaded, and there are about 270', () => {
    const grammars = new Set(Object.values(grammarNames));
    for (const grammar of grammars) expect(existsSync(resolve(langDir, `${grammar}.js`))).toBe(true);
    expect(grammars.size).toBeGreaterThanOrEqual(260);
  });

  test.each([
    ['js', 'javascript'],
    ['JavaScript', 'javascript'],
    ['ts', 'typescript'],
    ['py', 'python'],
    ['sh', 'bash'],
    ['shell', 'bash'],
    ['html', 'markup'],
    ['yml', 'yaml'],
    ['c', 'c'],
    ['cpp', 'cpp'],
    ['rs', 'rust'],
    ['golang', 'go'],
    ['dockerfile', 'docker'],
    ['nosuchlanguage', undefined],
    ['constructor', undefined],
    ['__proto__', undefined],
  ])('%s -> %s', (name, grammar) => {
    expect(resolveGrammar(name)).toBe(grammar);
  });
});

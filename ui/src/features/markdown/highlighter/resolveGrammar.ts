import { grammarNames } from './grammarNames';

// Common spellings in model replies that Prism does not list as aliases.
const extraNames: Readonly<Record<string, string>> = {
  rs: 'rust',
  golang: 'go',
  zsh: 'bash',
  h: 'c',
  hpp: 'cpp',
  cc: 'cpp',
  cxx: 'cpp',
  mjs: 'javascript',
  cjs: 'javascript',
  jsonc: 'json',
};

// The grammar module for a fence's language name, or undefined when the
// highlighter does not know it (the code is then drawn uncoloured).
export function resolveGrammar(language: string): string | undefined {
  const name = language.toLowerCase();
  if (Object.hasOwn(grammarNames, name)) return grammarNames[name];
  if (Object.hasOwn(extraNames, name)) return extraNames[name];
  return undefined;
}

// How a fenced block's class names its language: the first run of letters,
// digits and underscores after "language-" ("language-c++" gives "c").
const languagePattern = /language-([A-Za-z0-9_]+)/;

export function languageFromClassName(className: unknown): string | undefined {
  const names = Array.isArray(className) ? className.join(' ') : className;
  if (typeof names !== 'string') return undefined;
  return languagePattern.exec(names)?.[1];
}

// The block's text ends with the line break that closed its last line; it
// would draw as an empty last line.
export function dropFinalLineBreak(code: string): string {
  if (code.endsWith('\r\n')) return code.slice(0, -2);
  if (code.endsWith('\n')) return code.slice(0, -1);
  return code;
}

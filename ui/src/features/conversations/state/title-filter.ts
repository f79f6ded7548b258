/** Lower case without accents, so "cafe" matches "Café". */
function folded(text: string): string {
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLocaleLowerCase();
}

/** Whether a conversation title stays in the menu's list for the typed filter: every typed word is in the title. */
export function matchesTitleFilter(title: string, filter: string): boolean {
  const words = folded(filter).split(/\s+/).filter(Boolean);
  if (words.length === 0) return true;
  const shown = folded(title);
  return words.every((word) => shown.includes(word));
}

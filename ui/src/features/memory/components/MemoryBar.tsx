/** The strip between the message list and the composer that makes a memory on demand. */
export function MemoryBar() {
  return null;
}

/** The right-hand pane of the split: the current conversation's memories. */
export function MemoryPane() {
  return <section aria-label="Memories" className="h-full w-full bg-white" />;
}

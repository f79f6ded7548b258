/** The right-hand pane of the split, beside the chat. */
export function MemoryPane() {
  return <section aria-label="Memories" className="h-full w-full bg-white" />;
}

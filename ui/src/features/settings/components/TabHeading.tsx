import { cn } from '../../../lib/utils';

/** A tab's heading and the line under it. */
export function TabHeading({ title, line, strong = false }: { title: string; line: string; strong?: boolean }) {
  return (
    <div>
      <h3 className={cn('text-sm font-medium', strong ? 'text-black dark:text-ink' : 'text-ink')}>{title}</h3>
      <p className={cn('text-xs', strong ? 'text-subtle' : 'text-faint')}>{line}</p>
    </div>
  );
}

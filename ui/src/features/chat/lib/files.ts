/** The largest file the composer accepts: 10 MiB. */
export const MAX_ATTACHMENT_BYTES = 10 * 1024 * 1024;

export function tooLargeText(fileName: string): string {
  return `${fileName} is too large (max 10MB)`;
}

/** "512 B", "1.5 KB", "2.0 MB" (binary units, one decimal). */
export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

import { FileText, X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { formatFileSize } from '../lib/files';

interface AttachedFilePreviewProps {
  files: File[];
  onRemove: (index: number) => void;
}

/**
 * The files picked for the next send: image tiles drawn from local object
 * addresses (no file is read before the send), chips for other files.
 */
export function AttachedFilePreview({ files, onRemove }: AttachedFilePreviewProps) {
  const [addresses, setAddresses] = useState<(string | null)[]>([]);

  // One object address per image, released when the list changes or the
  // preview goes away.
  useEffect(() => {
    const made = files.map((file) => (file.type.startsWith('image/') ? URL.createObjectURL(file) : null));
    console.log('[AttachedFilePreview] showing', files.length, 'file(s)');
    setAddresses(made);
    return () => {
      for (const address of made) if (address) URL.revokeObjectURL(address);
      console.log('[AttachedFilePreview] released', made.filter(Boolean).length, 'preview address(es)');
    };
  }, [files]);

  const notSent = files.filter((file) => !file.type.startsWith('image/'));
  return (
    <>
    <ul className="mb-2 flex flex-wrap gap-2" aria-label="Attached files">
      {files.map((file, index) => {
        const size = formatFileSize(file.size);
        const address = addresses[index];
        const remove = (
          <button
            type="button"
            aria-label="Remove"
            title="Remove"
            onClick={() => onRemove(index)}
            className="flex items-center justify-center rounded-full text-white focus-visible:outline focus-visible:outline-2 focus-visible:outline-brand"
          >
            <X aria-hidden="true" className="h-3.5 w-3.5" />
          </button>
        );
        return file.type.startsWith('image/') ? (
          <li key={`${index}-${file.name}`} className="group relative h-20 w-20" data-file-name={file.name}>
            {address && (
              <img src={address} alt={file.name} className="h-20 w-20 rounded-lg border-2 border-tile object-cover" />
            )}
            <div className="pointer-events-none absolute inset-0 flex flex-col justify-end rounded-lg bg-black/50 p-1 opacity-0 transition-opacity group-hover:opacity-100">
              <span className="truncate text-[10px] text-white">{file.name}</span>
              <span className="text-[9px] text-white/70">{size}</span>
            </div>
            <div className="absolute -right-2 -top-2 h-6 w-6 rounded-full bg-danger hover:bg-danger-dark [&>button]:h-full [&>button]:w-full">
              {remove}
            </div>
          </li>
        ) : (
          <li
            key={`${index}-${file.name}`}
            className="flex items-center gap-2 rounded-lg border border-tile bg-tile-chip px-3 py-2"
            data-file-name={file.name}
          >
            <FileText aria-hidden="true" className="h-4 w-4 shrink-0 text-faint" />
            <div className="min-w-0">
              <p className="max-w-[150px] truncate text-xs text-tile-text">{file.name}</p>
              <p className="text-[10px] text-subtle">{size}</p>
            </div>
            <div className="h-5 w-5 rounded-full hover:bg-white/10 [&>button]:h-full [&>button]:w-full">{remove}</div>
          </li>
        );
      })}
    </ul>
    {notSent.length > 0 && (
      // Only pictures go to the model; said before the send, not after.
      <p role="note" className="mb-2 text-xs text-subtle" data-testid="not-sent-note">
        {notSent.length === 1 ? `${notSent[0].name} will not be sent` : `${notSent.length} files will not be sent`}: only
        images are sent to the model.
      </p>
    )}
    </>
  );
}

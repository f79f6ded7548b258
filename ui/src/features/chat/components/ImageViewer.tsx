import { Dialog } from '../../../components/ui/dialog';

/**
 * A picture sent with a message, shown large over the screen. The app's
 * window never navigates away from its own page, so instead of a new
 * browser window the picture opens here; Escape, the X or a click beside
 * it closes it.
 */
export function ImageViewer({ image, onClose }: { image: { src: string; alt: string } | null; onClose: () => void }) {
  return (
    <Dialog open={image !== null} onClose={onClose} title={image?.alt ?? ''} className="max-w-[90vw]">
      {image && (
        <div className="flex min-h-0 justify-center overflow-auto p-4">
          <img
            src={image.src}
            alt={image.alt}
            data-testid="image-viewer-picture"
            className="max-h-[75vh] max-w-full rounded-md object-contain"
          />
        </div>
      )}
    </Dialog>
  );
}

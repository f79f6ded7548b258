// Reading picked files as data URLs. A module of its own so that the chat
// screen loads it (dynamic import) only when a message is first sent with
// files attached.

/** True for files whose type begins with "image/". */
export function isImageFile(file: File): boolean {
  return file.type.startsWith('image/');
}

/** Reads one file as a data URL ("data:<type>;base64,<data>"). */
export function encodeImageToBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      if (typeof reader.result === 'string') resolve(reader.result);
      else reject(new Error(`Failed to read file: ${file.name} did not read as text`));
    };
    reader.onerror = () => reject(new Error(`Failed to read file: ${reader.error?.message ?? 'unknown error'}`));
    reader.readAsDataURL(file);
  });
}

/** Reads all files at once; the data URLs come back in the list's order. */
export function encodeImagesToBase64(files: File[]): Promise<string[]> {
  return Promise.all(files.map(encodeImageToBase64));
}

// Stands in for the web view's picture decoder and canvas in tests run under
// jsdom, which has neither: every picture decodes to the size given, and a
// URL containing "broken" fails to decode. A Blob's object URL names its
// type ("blob:image/png"), so a Blob of type "image/broken" fails too.
import { vi } from 'vitest';

export type PictureStub = { natural: { width: number; height: number }; context: { drawImage: ReturnType<typeof vi.fn> } | null; encoded: unknown[][] };

export function stubPictureDecoding(): PictureStub {
  const stub: PictureStub = { natural: { width: 10, height: 10 }, context: { drawImage: vi.fn() }, encoded: [] };
  vi.stubGlobal(
    'Image',
    class {
      naturalWidth = stub.natural.width;
      naturalHeight = stub.natural.height;
      onload: (() => void) | null = null;
      onerror: (() => void) | null = null;
      set src(value: string) {
        setTimeout(() => (value.includes('broken') ? this.onerror?.() : this.onload?.()), 0);
      }
    },
  );
  if (!('createObjectURL' in URL)) Object.assign(URL, { createObjectURL: () => '', revokeObjectURL: () => {} });
  vi.spyOn(URL, 'createObjectURL').mockImplementation((blob: Blob | MediaSource) => `blob:${(blob as Blob).type}`);
  vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
  const createElement = document.createElement.bind(document);
  vi.spyOn(document, 'createElement').mockImplementation((tag: string, options?: ElementCreationOptions) => {
    const element = createElement(tag, options);
    if (tag === 'canvas') {
      const canvas = element as HTMLCanvasElement;
      canvas.getContext = (() => stub.context) as never;
      canvas.toDataURL = (...args: unknown[]) => {
        stub.encoded.push([canvas.width, canvas.height, ...args]);
        return 'data:image/jpeg;base64,VEhVTUI=';
      };
    }
    return element;
  });
  return stub;
}

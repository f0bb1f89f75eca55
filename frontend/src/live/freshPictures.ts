// What the viewer sees of a live view: a painted picture counts only when its content
// differs from the picture painted before it. A host whose capture stalls, or one held back
// by a busy link, may keep sending units that change nothing; counted as pictures, they
// would make a frozen stage read "30 fps". A picture's print is one hash per row of its
// luma (or of its RGBA bytes for raw pictures), so any changed pixel changes the print.

/// One hash per row of `rows` rows of `rowBytes` bytes, `stride` bytes apart from `offset`.
export function rowPrint(bytes: Uint8Array, offset: number, stride: number, rowBytes: number, rows: number): Uint32Array {
  const print = new Uint32Array(Math.max(0, rows));
  if (rows <= 0 || rowBytes <= 0) return print;
  // A row is hashed as little-endian 32-bit words, then its last bytes one by one; the
  // words are read whole where the rows are aligned, else put together from their bytes.
  const aligned = (bytes.byteOffset + offset) % 4 === 0 && stride % 4 === 0;
  const words = aligned ? new Uint32Array(bytes.buffer, bytes.byteOffset + offset, (stride * (rows - 1) + rowBytes) >> 2) : null;
  const count = rowBytes >> 2;
  for (let r = 0; r < rows; r++) {
    let h = 0x811c9dc5;
    const start = offset + r * stride;
    if (words) {
      const first = (r * stride) >> 2;
      for (let i = 0; i < count; i++) h = Math.imul(h ^ words[first + i], 16777619);
    } else {
      for (let i = start; i < start + 4 * count; i += 4)
        h = Math.imul(h ^ (bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (bytes[i + 3] << 24)), 16777619);
    }
    for (let i = 4 * count; i < rowBytes; i++) h = Math.imul(h ^ bytes[start + i], 16777619);
    print[r] = h >>> 0;
  }
  return print;
}

const samePrint = (a: Uint32Array, b: Uint32Array) => a.length === b.length && a.every((v, i) => v === b[i]);

/// The buffers frames are copied into for their prints, kept while the frames keep their
/// size: a copy a picture would otherwise make megabytes of garbage at every picture. A few
/// at most, as prints of pictures painted one after another may be under way together.
export class PrintBuffers {
  private free: Uint8Array[] = [];

  take(bytes: number): Uint8Array {
    const i = this.free.findIndex((b) => b.byteLength === bytes);
    return i >= 0 ? this.free.splice(i, 1)[0] : new Uint8Array(bytes);
  }

  give(buffer: Uint8Array): void {
    this.free = this.free.filter((b) => b.byteLength === buffer.byteLength);
    if (this.free.length < MOST_FREE_BUFFERS) this.free.push(buffer);
  }
}
const MOST_FREE_BUFFERS = 2;

/// The print of a decoded frame's first plane (luma, or the pixels of a packed format),
/// copied out through one of `buffers`; null when the frame cannot be copied out (the
/// picture then counts as new).
export async function framePrint(frame: VideoFrame, buffers: PrintBuffers): Promise<Uint32Array | null> {
  let buffer: Uint8Array | null = null;
  try {
    const rect = frame.visibleRect;
    const format = frame.format;
    if (!rect || !format) return null;
    // The planar formats' first plane is luma, a byte a pixel; the packed ones are 4 bytes.
    const pixelBytes = /^(RGB|BGR)/.test(format) ? 4 : 1;
    buffer = buffers.take(frame.allocationSize());
    const layout = await frame.copyTo(buffer);
    const first = layout[0];
    if (!first) return null;
    return rowPrint(buffer, first.offset, first.stride, rect.width * pixelBytes, rect.height);
  } catch {
    return null;
  } finally {
    if (buffer) buffers.give(buffer);
  }
}

export type FreshSecond = {
  /// New pictures painted since the last tick.
  pictures: number;
  /// The bits of their units, per second since the last tick.
  kbps: number;
  /// Since a new picture was last painted (since the view started, before the first).
  unchangedMs: number;
};

/// Counts the new pictures painted, in the order they are painted.
export class FreshPictures {
  private last: Uint32Array | null = null;
  private pictures = 0;
  private bytes = 0;
  private tickAt: number;
  private freshAt: number;

  constructor(now: number) {
    this.tickAt = now;
    this.freshAt = now;
  }

  /// A picture of a unit of `bytes` bytes was painted at `now`; its print null when none
  /// could be taken. True when it is new.
  painted(print: Uint32Array | null, bytes: number, now: number): boolean {
    const fresh = print === null || this.last === null || !samePrint(print, this.last);
    this.last = print;
    if (!fresh) return false;
    this.pictures += 1;
    this.bytes += bytes;
    this.freshAt = Math.max(this.freshAt, now);
    return true;
  }

  /// The second since the last tick; the counts start again.
  tick(now: number): FreshSecond {
    const elapsed = Math.max(1, now - this.tickAt);
    const second = { pictures: this.pictures, kbps: (this.bytes * 8) / elapsed, unchangedMs: Math.max(0, now - this.freshAt) };
    this.tickAt = now;
    this.pictures = 0;
    this.bytes = 0;
    return second;
  }
}

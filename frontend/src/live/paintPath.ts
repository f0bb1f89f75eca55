// How a decoded picture reaches the canvas. `drawImage` of a VideoFrame is cheap where the
// canvas is drawn by a GPU; on a software-rendered canvas it converts the YUV planes on the
// page's thread, about 17 ms for a 1080p picture (and 150 ms for the first), more than a
// 60 fps stream leaves. Copying the frame out as RGBA (one converting copy) and
// `putImageData` costs about 2.5 ms there, and little more behind a GPU unless the frame
// lives in GPU memory (a hardware decoder), where the copy reads it back. The view copies
// its first pictures and keeps copying when that is cheap; else it times drawing too and
// keeps the cheaper way.
import { OneTimer, type Clock } from "./clock";
import { paintAtOnce } from "./decodeGate";

export type PaintMode = "draw" | "copy";

/// Pictures timed per way before choosing.
const TRIAL = 4;
/// A copy at or under this keeps copying without trying to draw.
const COPY_IS_CHEAP_MS = 4;

// The fastest of the trial: the first pictures also pay for warming up (the canvas's first
// paint at a new size takes 40 ms and more) and for whatever else the page did meanwhile.
const fastest = (xs: number[]): number => Math.min(...xs);

export class PaintChooser {
  private readonly draws: number[] = [];
  private readonly copies: number[] = [];
  private chosen: PaintMode | null = null;

  /// The way to paint the next picture.
  mode(): PaintMode {
    return this.chosen ?? (this.copies.length < TRIAL ? "copy" : "draw");
  }

  /// How long painting one picture held the page's thread (ms; a copy: the converting
  /// copy plus `putImageData`).
  record(mode: PaintMode, ms: number): void {
    if (this.chosen) return;
    const samples = mode === "draw" ? this.draws : this.copies;
    if (samples.length < TRIAL) samples.push(ms);
    if (this.copies.length < TRIAL) return;
    if (fastest(this.copies) <= COPY_IS_CHEAP_MS) this.chosen = "copy";
    else if (this.draws.length === TRIAL) this.chosen = fastest(this.copies) < fastest(this.draws) ? "copy" : "draw";
  }

  /// The browser could not copy a frame out as RGBA: draw from now on.
  copyFailed(): void {
    this.chosen = "draw";
  }
}

/// RGBA buffers for copied pictures, reused while the size stays; a buffer is taken by a copy
/// and given back when its picture is painted or replaced.
export class ImagePool {
  private free: ImageData[] = [];
  private width = 0;
  private height = 0;
  private out = 0;

  /// A buffer of `width` x `height`, or null while `limit` are out already.
  take(width: number, height: number, limit: number): ImageData | null {
    if (width !== this.width || height !== this.height) {
      this.free = [];
      this.width = width;
      this.height = height;
    }
    if (this.out >= limit) return null;
    this.out += 1;
    return this.free.pop() ?? new ImageData(width, height);
  }

  give(image: ImageData): void {
    this.out = Math.max(0, this.out - 1);
    if (image.width === this.width && image.height === this.height) this.free.push(image);
  }
}

/// A decoded picture on its way to the canvas; `print` tells it from the picture before it
/// (freshPictures.ts), `bytes` is its unit's length.
export type Picture = { draw: () => void; drop: () => void; at: number; print?: Promise<Uint32Array | null>; bytes?: number };

/// At most this many pictures wait for an animation frame; one more pushes out the oldest.
const MOST_WAITING = 2;

/// When decoded pictures are painted: at once when none waits and the last paint is 18 ms
/// old, or when the oldest has waited 90 ms; otherwise one per animation frame, in order. A
/// picture that came in the same display interval as the one before it waits for the next
/// animation frame instead of replacing it, so jitter of a millisecond does not cost a
/// picture; with more than two waiting (pictures faster than the display) the oldest goes.
export class PaintQueue {
  private readonly waiting: Picture[] = [];
  private frameAsked = false;
  private readonly timer: OneTimer;
  private lastPaintAt = -1;

  constructor(
    private readonly clock: Clock,
    private readonly animationFrame: (fn: () => void) => void,
    private readonly painted: (now: number, picture: Picture) => void,
  ) {
    this.timer = new OneTimer(clock);
  }

  get everPainted(): boolean {
    return this.lastPaintAt >= 0;
  }

  push(picture: Picture, now: number): void {
    // The oldest waiting picture is due at once by the same rule as a new one (behind after
    // a stall: two chances to paint per display interval until the queue drains).
    const oldest = this.waiting[0];
    if (oldest && paintAtOnce(now, this.lastPaintAt, oldest.at)) this.paint(this.waiting.shift() as Picture);
    if (this.waiting.length === 0 && paintAtOnce(now, this.lastPaintAt, picture.at)) return this.paint(picture);
    if (this.waiting.length >= MOST_WAITING) this.waiting.shift()?.drop();
    this.waiting.push(picture);
    this.schedule();
  }

  /// Drops every waiting picture (the view stops).
  clear(): void {
    this.timer.cancel();
    for (const picture of this.waiting.splice(0)) picture.drop();
  }

  private schedule(): void {
    const oldest = this.waiting[0];
    if (!oldest) return this.timer.cancel();
    if (!this.frameAsked) {
      this.frameAsked = true;
      this.animationFrame(() => {
        this.frameAsked = false;
        this.paintOldest();
      });
    }
    this.timer.set(Math.max(0, 90 - (this.clock.now() - oldest.at)), () => this.paintOldest());
  }

  private paintOldest(): void {
    const picture = this.waiting.shift();
    if (picture) this.paint(picture);
    this.schedule();
  }

  private paint(picture: Picture): void {
    picture.draw();
    this.lastPaintAt = this.clock.now();
    this.painted(this.lastPaintAt, picture);
  }
}

// The coded-video decoder's bookkeeping, apart from the platform decoder itself: when to
// feed it, when to ask for a key frame, when to skip ahead, when to reset it and when to
// fall back (H.265 -> H.264 -> raw frames).

export type Codec = "hevc" | "h264" | "raw";

export type GateVerdict = { decode: boolean; requestKeyframe: boolean };

/// `skip`: the view lets go of what the decoder holds (it is reset and configured again) and
/// feeds it from the next key frame.
export type Fallback = { fallback?: "h264" | "raw"; reset?: boolean; skip?: boolean; requestKeyframe?: boolean };

const KEYFRAME_REQUEST_EVERY_MS = 250;
const SLOW_HEVC_MS = 34;
/// How long a new H.264 decoder may take for its first picture (with 24 messages fed)
/// before it is given up on, unless the view allows it more.
export const FIRST_PICTURE_PATIENCE_MS = 1500;
/// A live view prefers the newest picture: with more than this many pictures fed and not yet
/// out of the decoder for this long while it keeps giving pictures out (a page that fell
/// behind the stream, as at its start while it times its ways to paint, drains such a queue
/// only at its spare capacity, and one with none never does, showing every picture later
/// than the last), the view lets go of them, asks for a key frame and goes on from it. A
/// burst off the network drains sooner.
export const BEHIND_PICTURES = 3;
export const BEHIND_FOR_MS = 100;
/// Skips come no closer than key frame requests while waiting for one: a page that cannot
/// keep up at all asks the host for no more key frames than a page that lost a picture.
export const SKIP_SPACING_MS = KEYFRAME_REQUEST_EVERY_MS;

export class DecodeGate {
  private waiting = true;
  private prevSeq = -1;
  private lastKeyframeRequestAt = -Infinity;
  // Since the decoder was created or reset: a reset decoder is a new one, and the stall
  // rules measure it only once it has produced frames itself (a fresh software decoder takes
  // a while for its first picture; measured from the old decoder's last output it would be
  // reset again after three messages, and again after every key frame).
  private outputSinceReset = false;
  private firstFedAt = -1;
  private fedSinceOutput = 0;
  private lastOutputAt = -1;
  private errorsWithoutOutput = 0;
  private hevcErrors = 0;
  private slowHevcRun = 0;
  private queueHighSince = -1;
  private patienceMs = FIRST_PICTURE_PATIENCE_MS;
  private behindSince = -1;
  private lastSkipAt = -Infinity;

  /// A loaded machine's decoder may take long for its first picture: a decoder tried again
  /// after it was given up on gets more time.
  setPatience(ms: number): void {
    this.patienceMs = ms;
  }

  /// Called for each coded-video message before it reaches the decoder.
  onMessage(seq: number, key: boolean, now: number): GateVerdict {
    const inOrder = this.prevSeq >= 0 && seq === ((this.prevSeq + 1) >>> 0);
    this.prevSeq = seq;
    if (key) this.waiting = false;
    else if (!inOrder) this.waiting = true;
    if (this.waiting) {
      const request = now - this.lastKeyframeRequestAt >= KEYFRAME_REQUEST_EVERY_MS;
      if (request) this.lastKeyframeRequestAt = now;
      return { decode: false, requestKeyframe: request };
    }
    if (this.firstFedAt < 0) this.firstFedAt = now;
    this.fedSinceOutput += 1;
    return { decode: true, requestKeyframe: false };
  }

  onOutput(codec: Codec, decodeMs: number, now: number): Fallback {
    this.outputSinceReset = true;
    this.fedSinceOutput = 0;
    this.errorsWithoutOutput = 0;
    this.lastOutputAt = now;
    if (codec !== "hevc") return {};
    this.slowHevcRun = decodeMs >= SLOW_HEVC_MS ? this.slowHevcRun + 1 : 0;
    return this.slowHevcRun >= 6 ? { fallback: "h264" } : {};
  }

  onError(codec: Codec): Fallback {
    this.errorsWithoutOutput += 1;
    if (codec === "hevc") {
      this.hevcErrors += 1;
      if (this.hevcErrors >= 2) return { fallback: "h264" };
    } else if (codec === "h264" && this.errorsWithoutOutput >= 10) {
      return { fallback: "raw" };
    }
    this.reset();
    return { reset: true, requestKeyframe: true };
  }

  /// Checked after feeding a message, with the decoder's own queue and the pictures fed and
  /// not yet out of it (`undelivered`): a decoder that never produced a frame gives up; one
  /// that produced frames and then stalls is reset; one that stays behind is skipped ahead.
  check(codec: Codec, queueSize: number, now: number, undelivered = queueSize): Fallback {
    if (queueSize > 10) {
      if (this.queueHighSince < 0) this.queueHighSince = now;
    } else {
      this.queueHighSince = -1;
    }
    if (!this.outputSinceReset) {
      const hopeless =
        codec === "h264" && this.fedSinceOutput >= 24 && this.firstFedAt >= 0 && now - this.firstFedAt >= this.patienceMs;
      return hopeless ? { fallback: "raw" } : {};
    }
    const dark = now - this.lastOutputAt;
    const stalled =
      queueSize > 36 ||
      (this.queueHighSince >= 0 && now - this.queueHighSince > 900 && dark >= 650) ||
      (this.fedSinceOutput >= 3 && dark >= 450);
    if (stalled) {
      this.reset();
      this.lastKeyframeRequestAt = now;
      return { reset: true, requestKeyframe: true };
    }
    if (undelivered <= BEHIND_PICTURES) {
      this.behindSince = -1;
      return {};
    }
    if (this.behindSince < 0) this.behindSince = now;
    // Only a queue that keeps giving pictures out: one that gives none is a stall.
    if (now - this.behindSince < BEHIND_FOR_MS || dark >= BEHIND_FOR_MS || now - this.lastSkipAt < SKIP_SPACING_MS) return {};
    // The emptied decoder is measured afresh, as a reset one.
    this.reset();
    this.lastSkipAt = now;
    this.lastKeyframeRequestAt = now;
    return { skip: true, requestKeyframe: true };
  }

  /// A new, reset or emptied decoder waits for a key frame again.
  reset(): void {
    this.waiting = true;
    this.outputSinceReset = false;
    this.firstFedAt = -1;
    this.fedSinceOutput = 0;
    this.queueHighSince = -1;
    this.lastOutputAt = -1;
    this.behindSince = -1;
  }

  /// A different codec starts from scratch.
  restart(): void {
    this.reset();
    this.errorsWithoutOutput = 0;
    this.hevcErrors = 0;
    this.slowHevcRun = 0;
    this.lastSkipAt = -Infinity;
  }
}

/// Acknowledgements by command, at most one every 45 ms per host (the socket has no limit).
export class CommandAckPacer {
  #last = new Map<string, number>();

  /// Whether an acknowledgement by command may go to `hostId` now (it is counted as sent).
  due(hostId: string, now: number): boolean {
    const last = this.#last.get(hostId);
    if (last !== undefined && now - last < 45) return false;
    this.#last.set(hostId, now);
    return true;
  }
}

/// When a decoded frame is painted: at once when the last paint is 18 ms old or a frame has
/// waited 90 ms, otherwise on the next animation frame.
export function paintAtOnce(now: number, lastPaintAt: number, waitingSince: number): boolean {
  return lastPaintAt < 0 || now - lastPaintAt >= 18 || now - waitingSince >= 90;
}

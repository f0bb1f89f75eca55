// Audio packets of the live view: IMA ADPCM or 16-bit PCM, played back to back.

const STEPS = [
  7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80, 88, 97, 107,
  118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796, 876, 963,
  1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428, 4871, 5358, 5894,
  6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794,
  32767,
];
const INDEX_STEP = [-1, -1, -1, -1, 2, 4, 6, 8];

const clampIndex = (i: number) => Math.min(88, Math.max(0, i));

class ImaChannel {
  constructor(
    private predictor: number,
    private index: number,
  ) {
    this.index = clampIndex(index);
  }

  next(nibble: number): number {
    const step = STEPS[this.index];
    let diff = step >> 3;
    if (nibble & 1) diff += step >> 2;
    if (nibble & 2) diff += step >> 1;
    if (nibble & 4) diff += step;
    this.predictor += nibble & 8 ? -diff : diff;
    this.predictor = Math.min(32767, Math.max(-32768, this.predictor));
    this.index = clampIndex(this.index + INDEX_STEP[nibble & 7]);
    return this.predictor;
  }
}

/// One packet's samples as 16-bit values per channel. ADPCM: 8 bytes of state (left
/// predictor, left step index, spare, right predictor, right step index, spare), then one
/// byte per sample frame, low nibble left and high nibble right. Null when too short.
export function decodeAudio(adpcm: boolean, channels: number, samples: number, payload: Uint8Array): Int16Array[] | null {
  const d = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
  const out = Array.from({ length: channels }, () => new Int16Array(samples));
  if (adpcm) {
    if (payload.length < 8 + samples) return null;
    const left = new ImaChannel(d.getInt16(0, true), payload[2]);
    const right = new ImaChannel(d.getInt16(4, true), payload[6]);
    for (let i = 0; i < samples; i++) {
      const byte = payload[8 + i];
      out[0][i] = left.next(byte & 0x0f);
      if (channels > 1) out[1][i] = right.next(byte >> 4);
    }
    return out;
  }
  if (payload.length < samples * channels * 2) return null;
  for (let i = 0; i < samples; i++) {
    for (let c = 0; c < channels; c++) out[c][i] = d.getInt16((i * channels + c) * 2, true);
  }
  return out;
}

/// Back-to-back start times on the output clock (seconds): a start less than 8 ms or more
/// than 125 ms ahead restarts 36 ms ahead; with 10 buffers in flight a packet is dropped.
export class PlaybackSchedule {
  private nextStart = 0;
  private inFlight = 0;

  /// The start time of a buffer of `duration` seconds, or null to drop it.
  place(now: number, duration: number): number | null {
    if (this.inFlight >= 10) return null;
    const ahead = this.nextStart - now;
    if (ahead < 0.008 || ahead > 0.125) this.nextStart = now + 0.036;
    const start = this.nextStart;
    this.nextStart += duration;
    this.inFlight += 1;
    return start;
  }

  ended(): void {
    this.inFlight = Math.max(0, this.inFlight - 1);
  }
}

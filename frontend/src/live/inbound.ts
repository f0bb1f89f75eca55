// Binary messages from the frame socket (or from polling), all integers little-endian.

export type Inbound =
  | { kind: "cursor"; css: string }
  | {
      kind: "audio";
      adpcm: boolean;
      channels: number;
      sampleRate: number;
      samples: number;
      payload: Uint8Array;
    }
  | { kind: "video"; width: number; height: number; seq: number; key: boolean; hevc: boolean; accessUnit: Uint8Array }
  | { kind: "raw"; width: number; height: number; seq: number; rgba: Uint8Array }
  | { kind: "ignored" };

const CURSOR_KIND = 8;
const AUDIO_KIND = 19;
const AUDIO_HEADER = 16;
const VIDEO_MAGIC = 0x34363248; // "H264"
const VIDEO_HEADER = 20;
const RAW_HEADER = 12;

const CURSOR_SHAPES = [
  "default",
  "pointer",
  "text",
  "crosshair",
  "grab",
  "grabbing",
  "ew-resize",
  "ns-resize",
  "nwse-resize",
  "nesw-resize",
  "not-allowed",
  "wait",
];
const HIDDEN_CURSOR = 13;

export function cursorCss(shape: number, visible: boolean): string {
  if (!visible) return "default";
  if (shape === HIDDEN_CURSOR) return "none";
  return CURSOR_SHAPES[shape] ?? "default";
}

function view(bytes: Uint8Array): DataView {
  return new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
}

/// The raw frame's own length equation; sizes that overflow a safe integer never match.
function rawLength(width: number, height: number): number {
  return RAW_HEADER + width * height * 4;
}

function parseAudio(bytes: Uint8Array): Inbound | null {
  if (bytes.length < AUDIO_HEADER || bytes[0] !== AUDIO_KIND) return null;
  const d = view(bytes);
  const payloadLength = d.getUint16(14, true);
  if (bytes.length !== AUDIO_HEADER + payloadLength) return null;
  const codec = bytes[1];
  if (codec !== 0 && codec !== 1) return null;
  const samples = d.getUint16(12, true);
  if (samples < 1 || samples > 4096) return null;
  const channels = Math.min(2, Math.max(1, bytes[2]));
  const adpcm = codec === 1;
  const needed = adpcm ? 8 + samples : samples * channels * 2;
  if (payloadLength < needed) return null;
  const rate = d.getUint32(4, true);
  const sampleRate = rate === 0 ? 24000 : Math.min(48000, Math.max(8000, rate));
  return { kind: "audio", adpcm, channels, sampleRate, samples, payload: bytes.subarray(AUDIO_HEADER) };
}

function parseRaw(bytes: Uint8Array): Inbound {
  if (bytes.length < RAW_HEADER) return { kind: "ignored" };
  const d = view(bytes);
  const width = d.getUint32(0, true);
  const height = d.getUint32(4, true);
  if (width === 0 || height === 0 || bytes.length < rawLength(width, height)) return { kind: "ignored" };
  const seq = d.getUint32(8, true);
  return { kind: "raw", width, height, seq, rgba: bytes.subarray(RAW_HEADER, rawLength(width, height)) };
}

/// `rawMode`: the view is subscribed to raw frames. A raw frame whose width is 19 mod 256
/// starts with the audio kind; when its bytes satisfy both length equations exactly, the
/// view's mode decides which one it is.
export function parseInbound(bytes: Uint8Array, rawMode = false): Inbound {
  if (bytes.length === 7 && bytes[0] === CURSOR_KIND) return { kind: "cursor", css: cursorCss(bytes[1], bytes[2] !== 0) };
  const audio = parseAudio(bytes);
  if (audio) {
    const raw = rawMode && bytes.length >= RAW_HEADER ? parseRaw(bytes) : null;
    const d = view(bytes);
    if (raw?.kind === "raw" && bytes.length === rawLength(d.getUint32(0, true), d.getUint32(4, true))) return raw;
    return audio;
  }
  if (bytes.length > VIDEO_HEADER && view(bytes).getUint32(0, true) === VIDEO_MAGIC) {
    const d = view(bytes);
    const flags = d.getUint32(16, true);
    return {
      kind: "video",
      width: d.getUint32(4, true),
      height: d.getUint32(8, true),
      seq: d.getUint32(12, true),
      key: (flags & 1) !== 0,
      hevc: (flags & 2) !== 0,
      accessUnit: bytes.subarray(VIDEO_HEADER),
    };
  }
  return parseRaw(bytes);
}

/// Whether a coded-video sequence becomes the view's last sequence: higher than the last
/// shown one, or a restarted stream (at most 4 while the last one is above 16).
export function advancesSequence(seq: number, last: number): boolean {
  return seq > last || (last > 16 && seq <= 4);
}

// Which coded video the page can decode, asked once per page.

export type DecoderChoice = { codec: string; hardwareAcceleration: HardwareAcceleration };
export type Decoders = { h264: DecoderChoice | null; hevc: DecoderChoice | null };

const HEVC_CODECS = ["hvc1.1.6.L120.B0", "hev1.1.6.L120.B0", "hvc1.1.6.L93.B0", "hev1.1.6.L93.B0"];
// High, Main then Baseline, level 4.2 down to 3.1.
const H264_CODECS = [
  "avc1.64002a",
  "avc1.640028",
  "avc1.64001f",
  "avc1.4d002a",
  "avc1.4d0028",
  "avc1.4d001f",
  "avc1.42002a",
  "avc1.420028",
  "avc1.42001f",
];

/// The configurations to try, in order: H.265 only off Windows and Android; H.264 first with
/// hardware preferred, then with no preference.
export function decoderCandidates(userAgent: string): { hevc: DecoderChoice[]; h264: DecoderChoice[] } {
  const hevcAllowed = !/Windows|Android/i.test(userAgent);
  return {
    hevc: hevcAllowed ? HEVC_CODECS.map((codec) => ({ codec, hardwareAcceleration: "no-preference" as const })) : [],
    h264: [
      ...H264_CODECS.map((codec) => ({ codec, hardwareAcceleration: "prefer-hardware" as const })),
      ...H264_CODECS.map((codec) => ({ codec, hardwareAcceleration: "no-preference" as const })),
    ],
  };
}

async function firstSupported(choices: DecoderChoice[]): Promise<DecoderChoice | null> {
  for (const choice of choices) {
    try {
      const { supported } = await VideoDecoder.isConfigSupported({ ...choice, optimizeForLatency: true });
      if (supported) return choice;
    } catch {
      // An unknown codec string: try the next one.
    }
  }
  return null;
}

let probed: Promise<Decoders> | null = null;

export function probeDecoders(): Promise<Decoders> {
  if (!probed) {
    probed = (async () => {
      if (typeof VideoDecoder === "undefined") return { h264: null, hevc: null };
      const candidates = decoderCandidates(navigator.userAgent);
      return { hevc: await firstSupported(candidates.hevc), h264: await firstSupported(candidates.h264) };
    })();
  }
  return probed;
}

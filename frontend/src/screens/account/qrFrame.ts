// Camera frames for the QR reader without a platform barcode detector: scaled so that the
// longer side is at most 360 px (each side at least 32 px), sent as RGBA in base64, one
// at a time every 380 ms; with a barcode detector the frames are read every 320 ms.

export const DETECTOR_SCAN_MS = 320;
export const DECODE_SCAN_MS = 380;
const LONGEST = 360;
const SHORTEST = 32;

export function scanFrameSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, LONGEST / Math.max(width, height, 1));
  return {
    width: Math.max(SHORTEST, Math.round(width * scale)),
    height: Math.max(SHORTEST, Math.round(height * scale)),
  };
}

/// Bytes as base64, in slices (a whole frame is too many arguments for one call).
export function bytesToBase64(bytes: Uint8Array | Uint8ClampedArray): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

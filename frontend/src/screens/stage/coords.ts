// Where a point of the page falls on the remote picture. The picture is drawn scaled to
// fit its box with its proportions kept (bars on two sides); the host reads positions as
// 0..65535 across its screen on each axis, so the mapping is independent of the size the
// picture was sent at.

export type Box = { left: number; top: number; width: number; height: number };
export type Point = { x: number; y: number };

export const NORMALIZED_MAX = 65535;

/// The part of `box` the picture covers when a `frameWidth` × `frameHeight` picture is
/// fitted into it, centred.
export function pictureRect(box: Box, frameWidth: number, frameHeight: number): Box {
  if (frameWidth <= 0 || frameHeight <= 0 || box.width <= 0 || box.height <= 0) return { ...box };
  const scale = Math.min(box.width / frameWidth, box.height / frameHeight);
  const width = frameWidth * scale;
  const height = frameHeight * scale;
  return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height };
}

/// A page point as a position on the remote screen (0..65535 on each axis), clamped to the
/// picture's edges; `inside` says whether the point was on the picture at all.
export function toRemote(
  clientX: number,
  clientY: number,
  box: Box,
  frameWidth: number,
  frameHeight: number,
): Point & { inside: boolean } {
  const rect = pictureRect(box, frameWidth, frameHeight);
  const fx = rect.width > 0 ? (clientX - rect.left) / rect.width : 0;
  const fy = rect.height > 0 ? (clientY - rect.top) / rect.height : 0;
  const inside = fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1 && rect.width > 0 && rect.height > 0;
  const scale = (f: number) => Math.round(Math.min(1, Math.max(0, f)) * NORMALIZED_MAX);
  return { x: scale(fx), y: scale(fy), inside };
}

// A computer's sign-in link the program was opened with ("tavoremote://qrlogin?..."). Any
// program can open such a link with us, so it only fills the code reader of the settings:
// the desktop hears of it when the user reads the code, and is signed in only when the
// user confirms it with a trust mode.

export const QR_LINK_PREFIX = "tavoremote://qrlogin?";
/// Longer texts are no link of ours (the native side keeps none either).
export const QR_LINK_MAX_BYTES = 4096;

const CONTROL = /[\u0000-\u001f\u007f]/;

/// The link as given, or null when the value is not one.
export function readQrLink(value: unknown): string | null {
  if (typeof value !== "string" || !value.startsWith(QR_LINK_PREFIX) || CONTROL.test(value)) return null;
  return new TextEncoder().encode(value).length <= QR_LINK_MAX_BYTES ? value : null;
}

// Terminal bytes as they cross the bridge: standard base64 with padding.

type FromBase64 = (text: string) => Uint8Array;
const native = (Uint8Array as unknown as { fromBase64?: FromBase64 }).fromBase64;

/// The bytes of `text`; "" gives an empty array. The browser's own decoder when it has one:
/// output comes in pieces of up to a quarter megabyte, so this is on the hot path.
export function decodeBase64(text: string): Uint8Array {
  if (text.length === 0) return new Uint8Array(0);
  if (native) return native.call(Uint8Array, text);
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

/// Pasted text that would run more than one command (it holds a line break) is shown to
/// the user before it is sent.
export const pasteNeedsConfirmation = (text: string): boolean => /[\r\n]/.test(text);

// Keys the page keeps for itself (the pause key) are caught before any part of the page
// sees them. The element such a key was aimed at is told, so that a part sending keys to a
// host (the live picture) takes back the modifiers of the chord it already sent there.

export const KEPT_KEY_EVENT = "tavo-kept-key";

/// Tells the element the key was aimed at that the page kept it.
export function announceKeptKey(e: KeyboardEvent): void {
  e.target?.dispatchEvent(new Event(KEPT_KEY_EVENT));
}

// The page's keys as USB HID keyboard usages (page 0x07), by the physical key
// (KeyboardEvent.code) so that the host's own layout decides the character. The modifier
// byte has bit n set while usage 0xE0 + n is held; the lock byte carries Num Lock (bit 0),
// Caps Lock (bit 1) and Scroll Lock (bit 2), in the order of a keyboard's lock lights.
import type { Input } from "../../live/outbound";

const NAMED: Record<string, number> = {
  Enter: 0x28,
  Escape: 0x29,
  Backspace: 0x2a,
  Tab: 0x2b,
  Space: 0x2c,
  Minus: 0x2d,
  Equal: 0x2e,
  BracketLeft: 0x2f,
  BracketRight: 0x30,
  Backslash: 0x31,
  IntlHash: 0x32,
  Semicolon: 0x33,
  Quote: 0x34,
  Backquote: 0x35,
  Comma: 0x36,
  Period: 0x37,
  Slash: 0x38,
  CapsLock: 0x39,
  PrintScreen: 0x46,
  ScrollLock: 0x47,
  Pause: 0x48,
  Insert: 0x49,
  Home: 0x4a,
  PageUp: 0x4b,
  Delete: 0x4c,
  End: 0x4d,
  PageDown: 0x4e,
  ArrowRight: 0x4f,
  ArrowLeft: 0x50,
  ArrowDown: 0x51,
  ArrowUp: 0x52,
  NumLock: 0x53,
  NumpadDivide: 0x54,
  NumpadMultiply: 0x55,
  NumpadSubtract: 0x56,
  NumpadAdd: 0x57,
  NumpadEnter: 0x58,
  Numpad0: 0x62,
  NumpadDecimal: 0x63,
  IntlBackslash: 0x64,
  ContextMenu: 0x65,
  Power: 0x66,
  NumpadEqual: 0x67,
  AudioVolumeMute: 0x7f,
  AudioVolumeUp: 0x80,
  AudioVolumeDown: 0x81,
  NumpadComma: 0x85,
  IntlRo: 0x87,
  KanaMode: 0x88,
  IntlYen: 0x89,
  Convert: 0x8a,
  NonConvert: 0x8b,
  Lang1: 0x90,
  Lang2: 0x91,
  ControlLeft: 0xe0,
  ShiftLeft: 0xe1,
  AltLeft: 0xe2,
  MetaLeft: 0xe3,
  OSLeft: 0xe3,
  ControlRight: 0xe4,
  ShiftRight: 0xe5,
  AltRight: 0xe6,
  MetaRight: 0xe7,
  OSRight: 0xe7,
};

/// The usage of a physical key, or null for a key the host has no usage for.
export function hidUsage(code: string): number | null {
  if (Object.hasOwn(NAMED, code)) return NAMED[code];
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return 0x04 + (m[1].charCodeAt(0) - 65);
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1] === "0" ? 0x27 : 0x1e + Number(m[1]) - 1;
  m = /^Numpad([1-9])$/.exec(code);
  if (m) return 0x59 + Number(m[1]) - 1;
  m = /^F([0-9]{1,2})$/.exec(code);
  if (m) {
    const n = Number(m[1]);
    if (n >= 1 && n <= 12) return 0x3a + n - 1;
    if (n >= 13 && n <= 24) return 0x68 + n - 13;
  }
  return null;
}

export const isModifierUsage = (usage: number): boolean => usage >= 0xe0 && usage <= 0xe7;

export type LockState = { numLock: boolean; capsLock: boolean; scrollLock: boolean };

export function lockFlags(locks: LockState): number {
  return (locks.numLock ? 1 : 0) | (locks.capsLock ? 2 : 0) | (locks.scrollLock ? 4 : 0);
}

/// The keys held down towards the host. Auto-repeats of the page are not sent: the host
/// repeats a held key itself.
///
/// Every key goes to the host when it is pressed and when it is let go, a modifier held
/// alone too (Alt held is Alt down on the host from the press on). A chord the page keeps
/// for itself (the pause key) takes its modifiers back: they are let go on the host at once,
/// so that it does not hold them while the page asks something, and are pressed there again
/// when another key or a pointer event goes with them while they are still held here.
export class KeyboardState {
  private readonly held = new Set<number>();
  /// Modifiers held here that the page took back from the host, in the order pressed, with
  /// the lock byte of then.
  private readonly waiting = new Map<number, number>();
  /// The lock byte of the last key event, for releases the page makes itself.
  private locks = 0;

  get modifiers(): number {
    let bits = 0;
    for (const usage of this.held) if (isModifierUsage(usage)) bits |= 1 << (usage - 0xe0);
    return bits;
  }

  /// Something is down, sent or taken back.
  get anyHeld(): boolean {
    return this.held.size > 0 || this.waiting.size > 0;
  }

  private press(usage: number, lockByte: number): Input {
    this.held.add(usage);
    return { kind: "key", usage, pressed: true, modifiers: this.modifiers, lockFlags: lockByte };
  }

  /// The modifiers taken back, pressed on the host again (before a pointer event, or the
  /// key they go with).
  flush(): Input[] {
    const out = [...this.waiting].map(([usage, lockByte]) => this.press(usage, lockByte));
    this.waiting.clear();
    return out;
  }

  down(code: string, repeat: boolean, locks: LockState): Input[] {
    this.locks = lockFlags(locks);
    const usage = hidUsage(code);
    if (usage === null || this.waiting.has(usage) || (repeat && this.held.has(usage))) return [];
    return [...this.flush(), this.press(usage, this.locks)];
  }

  up(code: string, locks: LockState): Input[] {
    this.locks = lockFlags(locks);
    const usage = hidUsage(code);
    // A modifier taken back was let go on the host already.
    if (usage === null || this.waiting.delete(usage)) return [];
    const released = this.release(usage, this.locks);
    return released ? [released] : [];
  }

  private release(usage: number, lockByte: number): Input | null {
    if (!this.held.delete(usage)) return null;
    return { kind: "key", usage, pressed: false, modifiers: this.modifiers, lockFlags: lockByte };
  }

  /// The page kept the key that completed a chord of the held modifiers for itself: they
  /// are let go on the host now, the last pressed first, and wait here.
  keepChord(): Input[] {
    const modifiers = [...this.held].filter(isModifierUsage);
    for (const usage of modifiers) this.waiting.set(usage, this.locks);
    return modifiers.reverse().map((usage) => this.release(usage, this.locks)!);
  }

  /// A release for every held key, ordinary keys before modifiers (the page lost focus);
  /// modifiers taken back were let go on the host already and are forgotten.
  releaseAll(): Input[] {
    this.waiting.clear();
    const order = [...this.held].sort((a, b) => Number(isModifierUsage(a)) - Number(isModifierUsage(b)));
    return order.map((usage) => {
      this.held.delete(usage);
      return { kind: "key", usage, pressed: false, modifiers: this.modifiers, lockFlags: 0 } satisfies Input;
    });
  }
}

/// Key chords the host understands by name (sent with `send_remote_key_combo`).
export const KEY_CHORDS = [
  "ctrl_alt_del",
  "lock_screen",
  "show_desktop",
  "mission_control",
  "task_manager",
  "screenshot",
  "alt+tab",
  "alt+f4",
  "copy",
  "paste",
  "select_all",
  "undo",
] as const;

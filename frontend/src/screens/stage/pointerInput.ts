// The page's pointer, touches and wheel as the target's input. A phone takes touches: the
// mouse's primary button is a finger there. A desktop takes an absolute pointer with its
// buttons, and touches (which its host folds into the primary button). Positions go out
// as 0..65535 across the remote screen, with the normalized flag on touches.
import type { Input, TouchSlot } from "../../live/outbound";
import { asNumber, asObject, asText } from "../../native/values";
import { type RemoteTarget } from "../shared/types";

export type InputMode = "touch" | "pointer";

const PHONE_KINDS = new Set(["android_device", "harmony_os_mobile", "tavo_vm_instance"]);

export function nodeKind(target: RemoteTarget): string {
  return asText(target.capabilities.node_kind);
}

/// Touches for a phone (or a target that offers touch slots and no desktop), else a pointer.
export function inputMode(target: RemoteTarget): InputMode {
  if (PHONE_KINDS.has(nodeKind(target))) return "touch";
  if (Object.keys(asObject(target.capabilities.desktop)).length > 0) return "pointer";
  return asNumber(asObject(target.capabilities.input).multitouch_slots) > 0 ? "touch" : "pointer";
}

/// How many fingers the target takes at once (at least one, so a mouse always works).
export function touchSlots(target: RemoteTarget): number {
  return Math.max(1, Math.min(16, asNumber(asObject(target.capabilities.input).multitouch_slots)));
}

export const supportsGamepad = (target: RemoteTarget): boolean => asObject(target.capabilities.input).gamepad === true;

/// One pointer event of the page, already placed on the remote screen.
export type PointerSample = {
  id: number;
  type: "mouse" | "pen" | "touch";
  phase: "down" | "move" | "up" | "cancel";
  x: number;
  y: number;
  /// The page's button mask: 1 primary, 2 secondary, 4 middle.
  buttons: number;
};

const CONTACT_PRESSURE = 1000;
const LIFTED = -1;

/// Fingers on the picture: each page pointer holds a slot while it touches, and every
/// change sends the state of every held slot (a lifted one once, with tracking id -1).
export class TouchTracker {
  private readonly held = new Map<number, TouchSlot>();
  private nextTracking = 1;

  constructor(private readonly slots: number) {}

  get active(): number {
    return this.held.size;
  }

  down(id: number, x: number, y: number): Input | null {
    if (this.held.has(id)) return this.move(id, x, y);
    const used = new Set([...this.held.values()].map((s) => s.slot));
    let slot = 0;
    while (used.has(slot)) slot++;
    if (slot >= this.slots) return null;
    this.held.set(id, { slot, trackingId: this.nextTracking++ & 0x7fffffff, x, y, pressure: CONTACT_PRESSURE });
    return this.packet([]);
  }

  move(id: number, x: number, y: number): Input | null {
    const contact = this.held.get(id);
    if (!contact || (contact.x === x && contact.y === y)) return null;
    contact.x = x;
    contact.y = y;
    return this.packet([]);
  }

  up(id: number, x?: number, y?: number): Input | null {
    const contact = this.held.get(id);
    if (!contact) return null;
    this.held.delete(id);
    return this.packet([{ ...contact, x: x ?? contact.x, y: y ?? contact.y, trackingId: LIFTED, pressure: 0 }]);
  }

  /// Every finger lifted (the page lost the pointer).
  liftAll(): Input | null {
    if (this.held.size === 0) return null;
    const lifted = [...this.held.values()].map((c) => ({ ...c, trackingId: LIFTED, pressure: 0 }));
    this.held.clear();
    return this.packet(lifted);
  }

  private packet(lifted: TouchSlot[]): Input {
    const slots = [...this.held.values(), ...lifted].map((s) => ({ ...s })).sort((a, b) => a.slot - b.slot);
    return { kind: "touch", slots, normalized: true };
  }
}

/// Turns the page's pointer events into the target's input, for one target at a time.
export class PointerMapper {
  private readonly touches: TouchTracker;
  private mouse = { buttons: 0, x: 0, y: 0 };

  constructor(private readonly mode: InputMode, slots: number) {
    this.touches = new TouchTracker(slots);
  }

  map(sample: PointerSample): Input | null {
    if (sample.type === "touch" || this.mode === "touch") return this.touch(sample);
    const buttons = sample.phase === "cancel" ? 0 : sample.buttons & 0x07;
    this.mouse = { buttons, x: sample.x, y: sample.y };
    return { kind: "pointer", relative: false, buttons, x: sample.x, y: sample.y };
  }

  private touch(sample: PointerSample): Input | null {
    // A mouse on a phone is one finger while its primary button is held; other buttons do nothing.
    const primary = sample.type === "touch" || (sample.buttons & 1) !== 0;
    switch (sample.phase) {
      case "down":
        return primary ? this.touches.down(sample.id, sample.x, sample.y) : null;
      case "move":
        return this.touches.move(sample.id, sample.x, sample.y);
      case "up":
        return this.touches.up(sample.id, sample.x, sample.y);
      case "cancel":
        return this.touches.up(sample.id);
    }
  }

  /// Lifts every finger and releases every held button (the page lost focus).
  releaseAll(): Input[] {
    const out: Input[] = [];
    const lift = this.touches.liftAll();
    if (lift) out.push(lift);
    if (this.mouse.buttons !== 0) {
      this.mouse = { ...this.mouse, buttons: 0 };
      out.push({ kind: "pointer", relative: false, buttons: 0, x: this.mouse.x, y: this.mouse.y });
    }
    return out;
  }
}

/// The page's wheel as the host's: pixels as they are, lines as lines, a page as 3 lines.
export function wheelInput(deltaMode: number, dx: number, dy: number): Input | null {
  if (dx === 0 && dy === 0) return null;
  const factor = deltaMode === 2 ? 3 : 1;
  return { kind: "wheel", lineUnits: deltaMode !== 0, dx: dx * factor, dy: dy * factor };
}

// Input and acknowledgements towards the native side: a small binary message on the frame
// socket when one is open, else the command carrying the same values.

export type TouchSlot = { slot: number; trackingId: number; x: number; y: number; pressure: number };

export type Input =
  | { kind: "touch"; slots: TouchSlot[]; normalized: boolean }
  | { kind: "key"; usage: number; pressed: boolean; modifiers: number; lockFlags: number }
  | { kind: "nav"; button: string }
  | { kind: "text"; text: string }
  | { kind: "gamepad"; buttons: number; lx: number; ly: number; rx: number; ry: number; lt: number; rt: number }
  | { kind: "pointer"; relative: boolean; buttons: number; x: number; y: number }
  | { kind: "wheel"; lineUnits: boolean; dx: number; dy: number }
  | { kind: "keyframe" }
  | { kind: "ack"; seq: number; renderDelayMs: number; rxKbps: number; jitterMs: number };

export type Route =
  | { by: "socket"; bytes: Uint8Array }
  | { by: "command"; name: string; args: Record<string, unknown> }
  | { by: "drop" };

/// What the view knows of the host's socket: open or not, and its send buffer.
export type SocketState = { open: boolean; buffered: number };

const MAX_SOCKET_SLOTS = 16;
const MAX_SOCKET_TEXT = 65535;
const POINTER_GIVES_WAY = 131072;
const ACK_GIVES_WAY = 262144;

const NAV_BUTTONS: Record<string, number> = {
  back: 1,
  home: 2,
  recents: 3,
  vol_up: 4,
  vol_down: 5,
  rotate: 6,
  wake: 7,
  lock: 8,
};

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, Math.round(v)));

function message(kind: number, length: number, fill: (d: DataView) => void): Uint8Array {
  const bytes = new Uint8Array(length);
  bytes[0] = kind;
  fill(new DataView(bytes.buffer));
  return bytes;
}

/// The socket form of an input, or null when only the command can carry it.
export function encodeInput(input: Input): Uint8Array | null {
  switch (input.kind) {
    case "touch": {
      const n = input.slots.length;
      if (n < 1 || n > MAX_SOCKET_SLOTS) return null;
      return message(1, 1 + 16 * n, (d) =>
        input.slots.forEach((s, i) => {
          const at = 1 + 16 * i;
          d.setUint8(at, s.slot);
          d.setUint8(at + 1, input.normalized ? 1 : 0);
          d.setUint16(at + 2, s.pressure, true);
          d.setInt32(at + 4, s.trackingId, true);
          d.setUint32(at + 8, s.x, true);
          d.setUint32(at + 12, s.y, true);
        }),
      );
    }
    case "key":
      return message(2, input.lockFlags ? 6 : 5, (d) => {
        d.setUint16(1, input.usage, true);
        d.setUint8(3, input.pressed ? 1 : 0);
        d.setUint8(4, input.modifiers);
        if (input.lockFlags) d.setUint8(5, input.lockFlags);
      });
    case "nav": {
      const button = Object.hasOwn(NAV_BUTTONS, input.button) ? NAV_BUTTONS[input.button] : 0;
      return button ? message(3, 2, (d) => d.setUint8(1, button)) : null;
    }
    case "text": {
      const utf8 = new TextEncoder().encode(input.text);
      if (utf8.length < 1 || utf8.length > MAX_SOCKET_TEXT) return null;
      const bytes = message(4, 3 + utf8.length, (d) => d.setUint16(1, utf8.length, true));
      bytes.set(utf8, 3);
      return bytes;
    }
    case "gamepad":
      return message(5, 17, (d) => {
        d.setUint32(1, input.buttons, true);
        [input.lx, input.ly, input.rx, input.ry].forEach((v, i) => d.setInt16(5 + 2 * i, v, true));
        d.setUint16(13, input.lt, true);
        d.setUint16(15, input.rt, true);
      });
    case "pointer":
      return message(6, 11, (d) => {
        d.setUint8(1, input.relative ? 1 : 0);
        d.setUint8(2, input.buttons);
        d.setInt32(3, input.x, true);
        d.setInt32(7, input.y, true);
      });
    case "wheel":
      return message(7, 10, (d) => {
        d.setUint8(1, input.lineUnits ? 1 : 0);
        d.setFloat32(2, input.dx, true);
        d.setFloat32(6, input.dy, true);
      });
    case "keyframe":
      return message(17, 8, (d) => d.setUint8(5, 1));
    case "ack": {
      const rate = clamp(input.rxKbps / 8, 0, 65535);
      const jitter = clamp(input.jitterMs, 0, 65535);
      const extended = rate > 0 || jitter > 0;
      return message(17, extended ? 12 : 8, (d) => {
        d.setUint32(1, input.seq, true);
        d.setUint16(6, clamp(input.renderDelayMs, 0, 65535), true);
        if (extended) {
          d.setUint16(8, rate, true);
          d.setUint16(10, jitter, true);
        }
      });
    }
  }
}

/// The command form of an input, with the native command's argument keys.
export function inputCommand(hostId: string, input: Input): { name: string; args: Record<string, unknown> } {
  switch (input.kind) {
    case "touch":
      return {
        name: "send_remote_multitouch",
        args: {
          hostId,
          slots: input.slots.map((s) => ({ slot: s.slot, tracking_id: s.trackingId, x: s.x, y: s.y, pressure: s.pressure })),
          normalized: input.normalized,
        },
      };
    case "key":
      return {
        name: "send_remote_hid_key",
        args: { hostId, usbHidUsage: input.usage, pressed: input.pressed, modifiers: input.modifiers, lockFlags: input.lockFlags },
      };
    case "nav":
      return { name: "send_remote_nav", args: { hostId, nav: input.button } };
    case "text":
      return { name: "send_remote_text", args: { hostId, text: input.text } };
    case "gamepad": {
      const { buttons, lx, ly, rx, ry, lt, rt } = input;
      return { name: "send_remote_gamepad", args: { hostId, buttons, lx, ly, rx, ry, lt, rt } };
    }
    case "pointer":
      return {
        name: "send_remote_pointer",
        args: { hostId, relative: input.relative, buttons: input.buttons, xOrDx: input.x, yOrDy: input.y },
      };
    case "wheel":
      return { name: "send_remote_wheel", args: { hostId, lineUnits: input.lineUnits, dx: input.dx, dy: input.dy } };
    case "keyframe":
      return { name: "request_remote_keyframe", args: { hostId } };
    case "ack":
      return {
        name: "send_remote_video_ack",
        args: {
          hostId,
          ackedSeq: input.seq >>> 0,
          renderDelayMs: clamp(input.renderDelayMs, 0, 65535),
          rxKbps: Math.max(0, Math.round(input.rxKbps)),
          jitterMs: clamp(input.jitterMs, 0, 65535),
        },
      };
  }
}

/// Socket or command: an open socket carries what it can; under back-pressure an absolute
/// pointer move without buttons and an acknowledgement give way (they are superseded soon).
export function routeInput(hostId: string, input: Input, socket: SocketState): Route {
  if (socket.open) {
    if (input.kind === "pointer" && !input.relative && input.buttons === 0 && socket.buffered > POINTER_GIVES_WAY) {
      return { by: "drop" };
    }
    if (input.kind === "ack" && socket.buffered > ACK_GIVES_WAY) return { by: "drop" };
    const bytes = encodeInput(input);
    if (bytes) return { by: "socket", bytes };
  }
  return { by: "command", ...inputCommand(hostId, input) };
}

/// The frame socket's first message.
export function authMessage(ticket: string): string {
  return JSON.stringify({ op: "auth", ticket });
}

export type QualityPreset = { preset: string; maxHeightPx?: number };

/// The interface's stream-quality choice as sent with `set_remote_stream_quality`.
export function qualityPreset(choice: string): QualityPreset {
  switch (choice) {
    case "p720":
    case "smooth":
    case "low":
    case "ultra_low":
      return { preset: "smooth", maxHeightPx: 720 };
    case "p1080":
    case "balanced":
      return { preset: "balanced", maxHeightPx: 1080 };
    case "p2k":
      return { preset: "ultra", maxHeightPx: 1440 };
    case "p4k":
    case "ultra":
      return { preset: "ultra", maxHeightPx: 2160 };
    case "original":
      return { preset: "original" };
    default:
      return { preset: "auto" };
  }
}

export type StreamChoice = { quality: string; fps?: number; bitrateMbps?: number };

/// The frame rate of a view: the user's, else the target's, else 60; at least 15.
export function streamFps(userFps: number | undefined, targetFps: number | undefined): number {
  return Math.max(15, userFps || targetFps || 60);
}

export function qualityArgs(hostId: string, targetId: string, choice: StreamChoice, fps: number): Record<string, unknown> {
  const { preset, maxHeightPx } = qualityPreset(choice.quality);
  const args: Record<string, unknown> = { hostId, targetId, preset, maxFps: fps, dynamicFps: !choice.fps };
  if (maxHeightPx !== undefined) args.maxHeightPx = maxHeightPx;
  if (choice.bitrateMbps) args.bitrateKbps = Math.round(choice.bitrateMbps * 1000);
  return args;
}

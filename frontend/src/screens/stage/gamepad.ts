// A game controller of the page as the target's gamepad state: the buttons of the
// browser's standard layout as bits (button i is bit i), the sticks as signed 16-bit
// values, the triggers (buttons 6 and 7 of that layout) as unsigned 16-bit values. Only a
// changed state is sent.
import type { Input } from "../../live/outbound";

export type PadLike = {
  buttons: ReadonlyArray<{ pressed: boolean; value: number }>;
  axes: ReadonlyArray<number>;
};

const axis = (v: number | undefined) => Math.round(Math.max(-1, Math.min(1, v ?? 0)) * 32767);
const trigger = (v: number | undefined) => Math.round(Math.max(0, Math.min(1, v ?? 0)) * 65535);

export function gamepadInput(pad: PadLike): Extract<Input, { kind: "gamepad" }> {
  let buttons = 0;
  pad.buttons.forEach((b, i) => {
    if (i < 32 && b.pressed) buttons = (buttons | (1 << i)) >>> 0;
  });
  return {
    kind: "gamepad",
    buttons,
    lx: axis(pad.axes[0]),
    ly: axis(pad.axes[1]),
    rx: axis(pad.axes[2]),
    ry: axis(pad.axes[3]),
    lt: trigger(pad.buttons[6]?.value),
    rt: trigger(pad.buttons[7]?.value),
  };
}

/// Remembers the last state sent: a poll answers the new state, or null when nothing moved.
export class GamepadChanges {
  private last = "";

  next(pad: PadLike | null): Input | null {
    if (!pad) {
      // A controller that went away leaves a neutral state behind, once.
      if (this.last === "" || this.last === NEUTRAL_KEY) return null;
      this.last = NEUTRAL_KEY;
      return { ...NEUTRAL };
    }
    const input = gamepadInput(pad);
    const key = JSON.stringify(input);
    if (key === this.last) return null;
    this.last = key;
    return input;
  }
}

const NEUTRAL: Input = { kind: "gamepad", buttons: 0, lx: 0, ly: 0, rx: 0, ry: 0, lt: 0, rt: 0 };
const NEUTRAL_KEY = JSON.stringify(NEUTRAL);

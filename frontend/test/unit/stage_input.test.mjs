import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { pictureRect, toRemote } = await loadTs("src/screens/stage/coords.ts");
const { hidUsage, KeyboardState } = await loadTs("src/screens/stage/keys.ts");
const { inputMode, PointerMapper, TouchTracker, wheelInput } = await loadTs("src/screens/stage/pointerInput.ts");
const { GamepadChanges, gamepadInput } = await loadTs("src/screens/stage/gamepad.ts");
const { encodeInput } = await loadTs("src/live/outbound.ts");

const box = { left: 100, top: 50, width: 800, height: 600 };

test("a picture is fitted into its box with bars on the sides that are too long", () => {
  // 16:9 in 4:3: full width, bars above and below.
  assert.deepEqual(pictureRect(box, 1920, 1080), { left: 100, top: 125, width: 800, height: 450 });
  // A portrait phone: full height, bars left and right.
  assert.deepEqual(pictureRect(box, 1080, 2400), { left: 365, top: 50, width: 270, height: 600 });
});

test("page points map to 0..65535 across the remote screen, bars excluded", () => {
  const cases = [
    // [clientX, clientY, frame, expected]
    [100, 125, [1920, 1080], { x: 0, y: 0, inside: true }],
    [900, 575, [1920, 1080], { x: 65535, y: 65535, inside: true }],
    [500, 350, [1920, 1080], { x: 32768, y: 32768, inside: true }],
    // On the bar above the picture: clamped to the top edge, not on the picture.
    [500, 60, [1920, 1080], { x: 32768, y: 0, inside: false }],
    // A phone's left bar.
    [200, 350, [1080, 2400], { x: 0, y: 32768, inside: false }],
    [635, 50, [1080, 2400], { x: 65535, y: 0, inside: true }],
  ];
  for (const [cx, cy, [w, h], expected] of cases) assert.deepEqual(toRemote(cx, cy, box, w, h), expected, `${cx},${cy}`);
  // Before any picture size is known the whole box stands for the screen.
  assert.deepEqual(toRemote(500, 350, box, 0, 0), { x: 32768, y: 32768, inside: true });
});

test("physical keys map to keyboard usages", () => {
  const table = {
    KeyA: 0x04, KeyZ: 0x1d, Digit1: 0x1e, Digit9: 0x26, Digit0: 0x27, Enter: 0x28, Escape: 0x29, Space: 0x2c,
    F1: 0x3a, F12: 0x45, F13: 0x68, F24: 0x73, ArrowUp: 0x52, Numpad1: 0x59, Numpad0: 0x62, NumpadEnter: 0x58,
    ControlLeft: 0xe0, ShiftLeft: 0xe1, AltLeft: 0xe2, MetaLeft: 0xe3, ControlRight: 0xe4, MetaRight: 0xe7,
    IntlBackslash: 0x64,
  };
  for (const [code, usage] of Object.entries(table)) assert.equal(hidUsage(code), usage, code);
  for (const code of ["", "F25", "F0", "Keya", "Unidentified", "toString", "__proto__"]) assert.equal(hidUsage(code), null, code);
});

test("held modifiers set their bits; repeats are not sent; losing focus releases keys before modifiers", () => {
  const keys = new KeyboardState();
  const locks = { numLock: true, capsLock: false, scrollLock: false };
  // A modifier goes at its press, each with the bits held when it went down.
  assert.deepEqual(keys.down("ControlLeft", false, locks), [{ kind: "key", usage: 0xe0, pressed: true, modifiers: 0x01, lockFlags: 1 }]);
  assert.deepEqual(keys.down("ShiftRight", false, locks), [{ kind: "key", usage: 0xe5, pressed: true, modifiers: 0x21, lockFlags: 1 }]);
  assert.deepEqual(keys.down("KeyC", false, locks), [{ kind: "key", usage: 0x06, pressed: true, modifiers: 0x21, lockFlags: 1 }]);
  assert.deepEqual(keys.down("KeyC", true, locks), []);
  assert.deepEqual(keys.up("KeyQ", locks), [], "a key never pressed is not released");
  const released = keys.releaseAll();
  assert.deepEqual(released.map((k) => [k.usage, k.pressed]), [[0x06, false], [0xe0, false], [0xe5, false]]);
  assert.equal(released.at(-1).modifiers, 0);
  assert.equal(keys.anyHeld, false);
  // The socket form carries the lock byte only when it is not zero.
  assert.deepEqual([...encodeInput(keys.down("KeyA", false, { numLock: false, capsLock: true, scrollLock: true })[0])], [2, 4, 0, 1, 0, 6]);
});

test("keys go to the host as they are pressed and let go; a chord the page keeps takes its modifiers back", () => {
  const locks = { numLock: false, capsLock: false, scrollLock: false };
  const CTRL = 0xe0, SHIFT = 0xe1, ALT = 0xe2, X = 0x1b, W = 0x1a;
  // [what happens, the steps with what each sends the host as [usage, pressed, modifier bits]]
  const cases = [
    ["Ctrl+X", [["v ControlLeft", [CTRL, 1, 1]], ["v KeyX", [X, 1, 1]], ["^ KeyX", [X, 0, 1]], ["^ ControlLeft", [CTRL, 0, 0]]]],
    ["Alt held alone: down at the press, up at the release", [["v AltLeft", [ALT, 1, 4]], ["r AltLeft"], ["r AltLeft"], ["^ AltLeft", [ALT, 0, 0]]]],
    [
      "a modifier released before the others",
      [["v ControlLeft", [CTRL, 1, 1]], ["v AltLeft", [ALT, 1, 5]], ["^ AltLeft", [ALT, 0, 1]], ["^ ControlLeft", [CTRL, 0, 0]]],
    ],
    ["Shift+click: the pointer sends nothing more", [["v ShiftLeft", [SHIFT, 1, 2]], ["flush"], ["^ ShiftLeft", [SHIFT, 0, 0]]]],
    [
      "a modifier beside a held key",
      [["v KeyW", [W, 1, 0]], ["v ShiftLeft", [SHIFT, 1, 2]], ["^ ShiftLeft", [SHIFT, 0, 0]], ["^ KeyW", [W, 0, 0]]],
    ],
    [
      "the pause key, let go in reverse",
      [
        ["v ControlLeft", [CTRL, 1, 1]], ["v AltLeft", [ALT, 1, 5]], ["v ShiftLeft", [SHIFT, 1, 7]],
        ["keep", [SHIFT, 0, 5], [ALT, 0, 1], [CTRL, 0, 0]],
        ["^ KeyP"], ["^ ShiftLeft"], ["^ AltLeft"], ["^ ControlLeft"],
      ],
    ],
    [
      "the pause key, modifiers let go first",
      [
        ["v ControlLeft", [CTRL, 1, 1]], ["v ShiftLeft", [SHIFT, 1, 3]], ["v AltLeft", [ALT, 1, 7]],
        ["keep", [ALT, 0, 3], [SHIFT, 0, 1], [CTRL, 0, 0]],
        ["^ ControlLeft"], ["^ AltLeft"], ["^ KeyP"], ["^ ShiftLeft"],
      ],
    ],
    [
      "the pause key twice",
      [
        ["v ControlLeft", [CTRL, 1, 1]], ["v AltLeft", [ALT, 1, 5]], ["v ShiftLeft", [SHIFT, 1, 7]],
        ["keep", [SHIFT, 0, 5], [ALT, 0, 1], [CTRL, 0, 0]],
        ["^ KeyP"], ["keep"], ["^ KeyP"], ["r AltLeft"], ["^ AltLeft"], ["^ ShiftLeft"], ["^ ControlLeft"],
      ],
    ],
    [
      "the pause key, then another key while its modifiers are still down",
      [
        ["v ControlLeft", [CTRL, 1, 1]], ["v AltLeft", [ALT, 1, 5]], ["v ShiftLeft", [SHIFT, 1, 7]],
        ["keep", [SHIFT, 0, 5], [ALT, 0, 1], [CTRL, 0, 0]],
        ["^ KeyP"],
        ["v KeyX", [CTRL, 1, 1], [ALT, 1, 5], [SHIFT, 1, 7], [X, 1, 7]],
        ["^ KeyX", [X, 0, 7]], ["^ ShiftLeft", [SHIFT, 0, 5]], ["^ AltLeft", [ALT, 0, 1]], ["^ ControlLeft", [CTRL, 0, 0]],
      ],
    ],
    [
      "the pause key, then a click while its modifiers are still down",
      [
        ["v ControlLeft", [CTRL, 1, 1]], ["v AltLeft", [ALT, 1, 5]], ["v ShiftLeft", [SHIFT, 1, 7]],
        ["keep", [SHIFT, 0, 5], [ALT, 0, 1], [CTRL, 0, 0]],
        ["flush", [CTRL, 1, 1], [ALT, 1, 5], [SHIFT, 1, 7]], ["flush"],
        ["^ ShiftLeft", [SHIFT, 0, 5]], ["^ AltLeft", [ALT, 0, 1]], ["^ ControlLeft", [CTRL, 0, 0]],
      ],
    ],
    [
      "a tap after the pause key is a tap",
      [
        ["v ControlLeft", [CTRL, 1, 1]], ["v AltLeft", [ALT, 1, 5]], ["v ShiftLeft", [SHIFT, 1, 7]],
        ["keep", [SHIFT, 0, 5], [ALT, 0, 1], [CTRL, 0, 0]],
        ["^ ShiftLeft"], ["^ AltLeft"], ["^ ControlLeft"], ["v ShiftLeft", [SHIFT, 1, 2]], ["^ ShiftLeft", [SHIFT, 0, 0]],
      ],
    ],
    [
      "losing focus lets go of what is down",
      [["v ControlLeft", [CTRL, 1, 1]], ["v AltLeft", [ALT, 1, 5]], ["release", [CTRL, 0, 4], [ALT, 0, 0]], ["^ AltLeft"], ["^ ControlLeft"]],
    ],
    [
      "a page key with nothing down changes nothing",
      [["keep"], ["v ShiftLeft", [SHIFT, 1, 2]], ["^ ShiftLeft", [SHIFT, 0, 0]]],
    ],
  ];
  for (const [what, steps] of cases) {
    const keys = new KeyboardState();
    for (const [step, ...sent] of steps) {
      const [op, code] = step.split(" ");
      const out =
        op === "v" ? keys.down(code, false, locks)
        : op === "r" ? keys.down(code, true, locks)
        : op === "^" ? keys.up(code, locks)
        : op === "flush" ? keys.flush()
        : op === "release" ? keys.releaseAll()
        : keys.keepChord();
      assert.deepEqual(out.map((k) => [k.usage, Number(k.pressed), k.modifiers]), sent, `${what}: ${step}`);
    }
    assert.equal(keys.anyHeld, false, `${what}: nothing left down`);
  }
});

const phone = { capabilities: { node_kind: "android_device", input: { multitouch_slots: 10 } } };
const desktop = { capabilities: { node_kind: "linux_desktop", desktop: { monitor_count: 1 }, input: { multitouch_slots: 0 } } };

test("phones take touches, desktops a pointer", () => {
  assert.equal(inputMode(phone), "touch");
  assert.equal(inputMode(desktop), "pointer");
  assert.equal(inputMode({ capabilities: { node_kind: "something_new", input: { multitouch_slots: 5 } } }), "touch");
  assert.equal(inputMode({ capabilities: {} }), "pointer");
});

test("fingers hold slots; every change carries each held finger, a lifted one once with id -1", () => {
  const touches = new TouchTracker(2);
  const a = touches.down(1, 100, 200);
  assert.deepEqual(a, { kind: "touch", normalized: true, slots: [{ slot: 0, trackingId: 1, x: 100, y: 200, pressure: 1000 }] });
  const b = touches.down(2, 300, 400);
  assert.deepEqual(b.slots.map((s) => [s.slot, s.trackingId]), [[0, 1], [1, 2]]);
  assert.equal(touches.down(3, 1, 1), null, "no third slot");
  assert.equal(touches.move(1, 100, 200), null, "an unmoved finger says nothing");
  const lift = touches.up(1, 110, 210);
  assert.deepEqual(lift.slots, [
    { slot: 0, trackingId: -1, x: 110, y: 210, pressure: 0 },
    { slot: 1, trackingId: 2, x: 300, y: 400, pressure: 1000 },
  ]);
  // The freed slot is taken again, under a new tracking id.
  assert.deepEqual(touches.down(4, 5, 6).slots.map((s) => [s.slot, s.trackingId]), [[0, 3], [1, 2]]);
  const all = touches.liftAll();
  assert.deepEqual(all.slots.map((s) => [s.slot, s.trackingId, s.pressure]), [[0, -1, 0], [1, -1, 0]]);
  assert.equal(touches.active, 0);
  assert.equal(touches.liftAll(), null);
});

test("a mouse is a finger on a phone (primary button only) and a pointer with buttons on a desktop", () => {
  const onPhone = new PointerMapper("touch", 10);
  assert.equal(onPhone.map({ id: 1, type: "mouse", phase: "move", x: 5, y: 5, buttons: 0 }), null, "hovering touches nothing");
  assert.equal(onPhone.map({ id: 1, type: "mouse", phase: "down", x: 5, y: 5, buttons: 2 }), null, "a right click touches nothing");
  assert.equal(onPhone.map({ id: 1, type: "mouse", phase: "down", x: 5, y: 5, buttons: 1 }).slots[0].pressure, 1000);
  assert.equal(onPhone.map({ id: 1, type: "mouse", phase: "move", x: 9, y: 9, buttons: 1 }).slots[0].x, 9);
  assert.equal(onPhone.map({ id: 1, type: "mouse", phase: "up", x: 9, y: 9, buttons: 0 }).slots[0].trackingId, -1);

  const onDesktop = new PointerMapper("pointer", 1);
  assert.deepEqual(onDesktop.map({ id: 1, type: "mouse", phase: "down", x: 7, y: 8, buttons: 1 | 4 | 16 }), {
    kind: "pointer", relative: false, buttons: 5, x: 7, y: 8,
  });
  assert.deepEqual(onDesktop.releaseAll(), [{ kind: "pointer", relative: false, buttons: 0, x: 7, y: 8 }]);
  assert.deepEqual(onDesktop.releaseAll(), []);
  // A touch screen on a desktop target still sends touches (the host folds them into its button).
  assert.equal(onDesktop.map({ id: 9, type: "touch", phase: "down", x: 1, y: 2, buttons: 1 }).kind, "touch");
  assert.equal(onDesktop.releaseAll()[0].slots[0].trackingId, -1);
});

test("the wheel: pixels as they are, lines as lines, a page as three lines; no movement is nothing", () => {
  assert.deepEqual(wheelInput(0, 0, 120), { kind: "wheel", lineUnits: false, dx: 0, dy: 120 });
  assert.deepEqual(wheelInput(1, -1, 2), { kind: "wheel", lineUnits: true, dx: -1, dy: 2 });
  assert.deepEqual(wheelInput(2, 0, 1), { kind: "wheel", lineUnits: true, dx: 0, dy: 3 });
  assert.equal(wheelInput(0, 0, 0), null);
});

test("a game controller's state is sent when it changes, and a neutral state once when it goes", () => {
  const pad = (pressed, axes, lt = 0) => ({
    buttons: Array.from({ length: 17 }, (_, i) => ({ pressed: pressed.includes(i), value: i === 6 ? lt : pressed.includes(i) ? 1 : 0 })),
    axes,
  });
  assert.deepEqual(gamepadInput(pad([0, 16], [1, -1, 0.5, 2], 0.5)), {
    kind: "gamepad", buttons: (1 << 0) | (1 << 16), lx: 32767, ly: -32767, rx: 16384, ry: 32767, lt: 32768, rt: 0,
  });
  const changes = new GamepadChanges();
  assert.equal(changes.next(null), null, "nothing to release before a controller was seen");
  assert.ok(changes.next(pad([], [0, 0, 0, 0])));
  assert.equal(changes.next(pad([], [0, 0, 0, 0])), null);
  assert.equal(changes.next(pad([3], [0, 0, 0, 0])).buttons, 8);
  assert.deepEqual(changes.next(null), { kind: "gamepad", buttons: 0, lx: 0, ly: 0, rx: 0, ry: 0, lt: 0, rt: 0 });
  assert.equal(changes.next(null), null);
});

const { StatusFold } = await loadTs("src/screens/shared/stageStatus.ts");

test("the stage's status: connecting, waiting, live once a picture showed, stalled, still or reduced from the host", () => {
  const fold = new StatusFold();
  assert.equal(fold.apply({ fps: 0, rateKbps: 0, waitingForPicture: false }).phase, "connecting");
  assert.equal(fold.apply({ fps: 0, rateKbps: 0, waitingForPicture: true }).phase, "waiting");
  // The second the first picture came in is no rate: live, without one until the next tick.
  const first = fold.apply({ fps: 3, rateKbps: 400, waitingForPicture: false });
  assert.deepEqual(first, { phase: "live", reduced: false, fps: null, rateKbps: 400, rttMs: null, transport: "" });
  const live = fold.apply({ fps: 24, rateKbps: 1234.6, waitingForPicture: false });
  assert.deepEqual(live, { phase: "live", reduced: false, fps: 24, rateKbps: 1235, rttMs: null, transport: "" });
  // A still screen sends no frames: still live, at a rate of 0.
  assert.equal(fold.apply({ fps: 0, rateKbps: 0, waitingForPicture: false }).fps, 0);
  const meta = fold.apply({ meta: { session_state: "still", live_rtt_ms: 3.4, transport_kind: "lan_direct" } });
  assert.deepEqual(meta, { phase: "still", reduced: false, fps: 0, rateKbps: 0, rttMs: 3, transport: "lan_direct" });
  // The host's "degraded": the picture is reduced; the picture's phase and the round trip stay.
  const reduced = fold.apply({ meta: { session_state: "degraded", live_rtt_ms: 1 } });
  assert.deepEqual([reduced.phase, reduced.reduced, reduced.rttMs], ["live", true, 1]);
  assert.equal(fold.apply({ meta: { session_state: "connected" } }).reduced, false);

  // A picture painted while the page was busy: the next tick comes more than a second after
  // it and counts no frame, but the first paint said so at once.
  const late = new StatusFold();
  assert.equal(late.apply({ meta: { session_state: "degraded" } }).phase, "connecting");
  assert.deepEqual([late.apply({ pictureShown: true }).phase, late.apply({}).fps], ["live", null]);
  const afterPaint = late.apply({ pictureShown: true, fps: 0, rateKbps: 0, waitingForPicture: false });
  assert.deepEqual([afterPaint.phase, afterPaint.fps], ["live", null]);
  assert.equal(late.apply({ pictureShown: true, fps: 12, rateKbps: 300, waitingForPicture: false }).fps, 12);

  // Packets come and nothing is painted: the picture is not left looking live.
  const stops = new StatusFold();
  assert.equal(stops.apply({ fps: 30, rateKbps: 900, waitingForPicture: false }).phase, "live");
  assert.equal(stops.apply({ fps: 0, rateKbps: 900, waitingForPicture: false, stalled: true }).phase, "stalled");
  assert.equal(stops.apply({ fps: 30, rateKbps: 900, waitingForPicture: false, stalled: false }).phase, "live");
});

test("a picture unchanged for a second while a transfer runs is held back by it, not stalled or live", () => {
  let transfer = true;
  const fold = new StatusFold(() => transfer);
  const second = (unchangedMs, extra = {}) => fold.apply({ fps: 0, rateKbps: 0, waitingForPicture: false, unchangedMs, ...extra }).phase;
  // Before any picture there is nothing to hold, and the first one is new, whatever the last
  // second without one said.
  assert.equal(second(5000), "connecting");
  assert.equal(fold.apply({ pictureShown: true }).phase, "live");
  assert.equal(fold.apply({ pictureShown: true, fps: 20, rateKbps: 300, unchangedMs: 0 }).phase, "live");
  assert.deepEqual([second(900), second(1000), second(4000, { stalled: true })], ["live", "held", "held"]);
  // A new picture, or the transfer's end, and the stage says what it said before.
  assert.equal(second(0), "live");
  transfer = false;
  assert.deepEqual([second(1500), second(2500, { stalled: true })], ["live", "stalled"]);
  // A screen the host calls still has nothing new to send, transfer or not.
  transfer = true;
  fold.apply({ meta: { session_state: "still" } });
  assert.equal(second(3000), "still");
});

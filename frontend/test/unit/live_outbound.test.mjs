// Input and acknowledgements: byte-exact socket messages, their commands and the choice.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { encodeInput, routeInput, authMessage, qualityPreset, qualityArgs, streamFps } = await loadTs("src/live/outbound.ts");

const hex = (b) => Buffer.from(b).toString("hex");
const open = { open: true, buffered: 0 };
const closed = { open: false, buffered: 0 };

test("socket messages are byte exact", () => {
  const cases = [
    [
      { kind: "touch", normalized: true, slots: [{ slot: 2, trackingId: -1, x: 0x01020304, y: 65535, pressure: 300 }] },
      "01" + "02" + "01" + "2c01" + "ffffffff" + "04030201" + "ffff0000",
    ],
    [{ kind: "key", usage: 0x04, pressed: true, modifiers: 0x02, lockFlags: 0 }, "020400" + "01" + "02"],
    [{ kind: "key", usage: 0xe1, pressed: false, modifiers: 0, lockFlags: 3 }, "02e100" + "00" + "00" + "03"],
    [{ kind: "nav", button: "back" }, "0301"],
    [{ kind: "nav", button: "lock" }, "0308"],
    [{ kind: "text", text: "hé" }, "04" + "0300" + "68c3a9"],
    [
      { kind: "gamepad", buttons: 0x80000001, lx: -32768, ly: 32767, rx: -1, ry: 0, lt: 65535, rt: 1 },
      "05" + "01000080" + "0080" + "ff7f" + "ffff" + "0000" + "ffff" + "0100",
    ],
    [{ kind: "pointer", relative: true, buttons: 1, x: -5, y: 7 }, "06" + "01" + "01" + "fbffffff" + "07000000"],
    [{ kind: "wheel", lineUnits: true, dx: 1.5, dy: -2 }, "07" + "01" + "0000c03f" + "000000c0"],
    [{ kind: "keyframe" }, "1100000000010000"],
    [{ kind: "ack", seq: 0x01020304, renderDelayMs: 12.4, rxKbps: 0, jitterMs: 0 }, "11" + "04030201" + "00" + "0c00"],
    [{ kind: "ack", seq: 7, renderDelayMs: 99999, rxKbps: 8000, jitterMs: 3 }, "11" + "07000000" + "00" + "ffff" + "e803" + "0300"],
    [{ kind: "ack", seq: 7, renderDelayMs: -4, rxKbps: 1e9, jitterMs: 1e6 }, "11" + "07000000" + "00" + "0000" + "ffff" + "ffff"],
  ];
  for (const [input, want] of cases) assert.equal(hex(encodeInput(input)), want, JSON.stringify(input));
  const sixteen = Array.from({ length: 16 }, (_, i) => ({ slot: i, trackingId: i, x: 1, y: 1, pressure: 1 }));
  assert.equal(encodeInput({ kind: "touch", normalized: false, slots: sixteen }).length, 1 + 16 * 16);
});

test("what the socket cannot carry goes by command with the same values", () => {
  const slots = Array.from({ length: 17 }, (_, i) => ({ slot: i, trackingId: 10 + i, x: 5, y: 6, pressure: 7 }));
  const touch = routeInput("h", { kind: "touch", normalized: true, slots }, open);
  assert.equal(touch.by, "command");
  assert.equal(touch.name, "send_remote_multitouch");
  assert.deepEqual(touch.args.slots[16], { slot: 16, tracking_id: 26, x: 5, y: 6, pressure: 7 });
  assert.equal(touch.args.normalized, true);

  const long = "a".repeat(70000);
  assert.deepEqual(routeInput("h", { kind: "text", text: long }, open), {
    by: "command",
    name: "send_remote_text",
    args: { hostId: "h", text: long },
  });
  assert.equal(routeInput("h", { kind: "text", text: "a".repeat(65535) }, open).by, "socket");

  for (const button of ["menu", "toString", "__proto__"]) {
    assert.deepEqual(routeInput("h", { kind: "nav", button }, open), {
      by: "command",
      name: "send_remote_nav",
      args: { hostId: "h", nav: button },
    });
  }
});

test("without an open socket every input goes by its command", () => {
  const cases = [
    [{ kind: "key", usage: 4, pressed: true, modifiers: 1, lockFlags: 2 }, "send_remote_hid_key", { usbHidUsage: 4, pressed: true, modifiers: 1, lockFlags: 2 }],
    [{ kind: "nav", button: "home" }, "send_remote_nav", { nav: "home" }],
    [{ kind: "gamepad", buttons: 1, lx: 2, ly: 3, rx: 4, ry: 5, lt: 6, rt: 7 }, "send_remote_gamepad", { buttons: 1, lx: 2, ly: 3, rx: 4, ry: 5, lt: 6, rt: 7 }],
    [{ kind: "pointer", relative: false, buttons: 0, x: 10, y: 20 }, "send_remote_pointer", { relative: false, buttons: 0, xOrDx: 10, yOrDy: 20 }],
    [{ kind: "wheel", lineUnits: false, dx: 0.5, dy: 1 }, "send_remote_wheel", { lineUnits: false, dx: 0.5, dy: 1 }],
    [{ kind: "keyframe" }, "request_remote_keyframe", {}],
    // The command carries the receive rate in kbit/s, not in units of 8.
    [{ kind: "ack", seq: 9, renderDelayMs: 3, rxKbps: 8000, jitterMs: 2 }, "send_remote_video_ack", { ackedSeq: 9, renderDelayMs: 3, rxKbps: 8000, jitterMs: 2 }],
  ];
  for (const [input, name, args] of cases) {
    assert.deepEqual(routeInput("host-1", input, closed), { by: "command", name, args: { hostId: "host-1", ...args } });
  }
});

test("under back-pressure hover moves and acknowledgements give way", () => {
  const hover = { kind: "pointer", relative: false, buttons: 0, x: 1, y: 1 };
  const drag = { ...hover, buttons: 1 };
  const relative = { ...hover, relative: true };
  const ack = { kind: "ack", seq: 1, renderDelayMs: 1, rxKbps: 0, jitterMs: 0 };
  const at = (buffered) => ({ open: true, buffered });
  assert.equal(routeInput("h", hover, at(131072)).by, "socket");
  assert.equal(routeInput("h", hover, at(131073)).by, "drop");
  assert.equal(routeInput("h", drag, at(1e6)).by, "socket");
  assert.equal(routeInput("h", relative, at(1e6)).by, "socket");
  assert.equal(routeInput("h", ack, at(262144)).by, "socket");
  assert.equal(routeInput("h", ack, at(262145)).by, "drop");
});

test("the socket's first message carries the ticket", () => {
  assert.equal(authMessage('t"1'), '{"op":"auth","ticket":"t\\"1"}');
});

test("quality choices map to presets and heights", () => {
  const cases = [
    ["p720", "smooth", 720],
    ["smooth", "smooth", 720],
    ["low", "smooth", 720],
    ["ultra_low", "smooth", 720],
    ["p1080", "balanced", 1080],
    ["balanced", "balanced", 1080],
    ["p2k", "ultra", 1440],
    ["p4k", "ultra", 2160],
    ["ultra", "ultra", 2160],
    ["original", "original", undefined],
    ["auto", "auto", undefined],
    ["something", "auto", undefined],
  ];
  for (const [choice, preset, height] of cases) assert.deepEqual(qualityPreset(choice), height ? { preset, maxHeightPx: height } : { preset });
  assert.deepEqual(qualityArgs("h", "t", { quality: "p1080", fps: 30, bitrateMbps: 2.5 }, 30), {
    hostId: "h", targetId: "t", preset: "balanced", maxFps: 30, dynamicFps: false, maxHeightPx: 1080, bitrateKbps: 2500,
  });
  assert.deepEqual(qualityArgs("h", "t", { quality: "auto" }, 60), { hostId: "h", targetId: "t", preset: "auto", maxFps: 60, dynamicFps: true });
  assert.deepEqual([streamFps(undefined, undefined), streamFps(10, 30), streamFps(undefined, 30), streamFps(120, 30)], [60, 15, 30, 120]);
});

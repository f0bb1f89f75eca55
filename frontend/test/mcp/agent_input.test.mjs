// An agent's pointer, keyboard and release tools across processes: the official MCP SDK's
// client speaks to a controller `tavo-remote` through its gateway, and the controller
// reaches recording hosts (tests/support/input_record_program) that write down every input
// packet they decode. The bytes that crossed the real transport are compared with what the
// tools promise, releases included.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startProgram, waitFor } from "../browser/appHarness.mjs";
import { agentFromStatus } from "./agentCalls.mjs";
import { startInputRecorder } from "./inputRecordProgram.mjs";

const bin = process.env.TAVO_REMOTE_BIN;

let desk;
let comboless;
let noInput;
let controller;
let agent;

before(async () => {
  if (!bin) throw new Error("TAVO_REMOTE_BIN names no program");
  desk = await startInputRecorder({ hostId: "input-road-desk" });
  comboless = await startInputRecorder({ hostId: "input-road-comboless", refuseCombos: true });
  noInput = await startInputRecorder({ hostId: "input-road-no-input", deny: ["gui_input"] });
  controller = await startProgram({ bin, page: false, name: "input-road-controller" });
  for (const host of [desk, comboless, noInput]) {
    await controller.invoke("connect_remote_host", { addr: host.address, securityPin: host.pin, remember: true });
  }
  const on = await controller.invoke("set_mcp_gateway_enabled", { enabled: true });
  await controller.invoke("set_mcp_allow_operate", { allow: true });
  agent = await agentFromStatus(on, "tavo-input-road-test");
  for (const host of [desk, comboless, noInput]) {
    await agent.succeeds("tavo_connect", { host_id: host.hostId, mode: "operate" });
  }
});

after(async () => {
  await agent?.close();
  await controller?.stop();
  await desk?.stop();
  await comboless?.stop();
  await noInput?.stop();
});

// The packets as the host decoded them, written back in their wire form.
const le = (n, bytes) => {
  const b = Buffer.alloc(bytes);
  if (bytes === 2) b.writeUInt16LE(n);
  else b.writeUInt32LE(n);
  return b.toString("hex");
};
const hex8 = (n) => n.toString(16).padStart(2, "0");
/// Type 0x06: relative flag, buttons, x and y.
const pointer = (x, y, buttons, relative = false) => `06${relative ? "01" : "00"}${hex8(buttons)}${le(x, 4)}${le(y, 4)}`;
/// Type 0x02: the usage, pressed, the modifier bits.
const key = (usage, pressed, modifiers) => `02${le(usage, 2)}${pressed ? "01" : "00"}${hex8(modifiers)}`;
/// A monitor pixel on an axis of `n` pixels as a remote coordinate.
const remote = (p, n) => Math.min(65535, Math.floor((p * 65535 + Math.floor((n - 1) / 2)) / (n - 1)));

const inputs = (host) => host.events().filter((e) => e.what === "input");
/// The input packets recorded after the first `from`, once `count` of them are there.
async function packetsAfter(host, from, count) {
  await waitFor(() => inputs(host).length >= from + count, 10_000, `${count} packets on ${host.hostId}`);
  return inputs(host).slice(from);
}

async function tokenOf(host, maxEdge = 640) {
  const shot = await agent.succeeds("tavo_screen_capture", { host_id: host.hostId, max_edge: maxEdge });
  assert.deepEqual(shot.monitor_size, [1920, 1080]);
  return shot;
}

test("a click crosses as move, press and release at the projected point", async () => {
  const shot = await tokenOf(desk);
  const from = inputs(desk).length;
  const clicked = await agent.succeeds("tavo_pointer_action", {
    host_id: desk.hostId,
    snapshot_token: shot.snapshot_token,
    x: 320,
    y: 90,
  });
  assert.equal(clicked.confirmation, "acked");
  const [mx, my] = clicked.mapped_monitor_px;
  const at = [remote(mx, 1920), remote(my, 1080)];
  const got = await packetsAfter(desk, from, 3);
  assert.deepEqual(
    got.map((e) => `${e.value} ${e.status}`),
    [pointer(...at, 0), pointer(...at, 1), pointer(...at, 0)].map((p) => `${p} applied`),
  );

  // Monitor pixels: the last one is the last remote coordinate.
  const corner = await agent.succeeds("tavo_pointer_action", {
    host_id: desk.hostId,
    snapshot_token: shot.snapshot_token,
    coord_space: "monitor",
    x: 1919,
    y: 0,
    button: "right",
  });
  assert.deepEqual(corner.mapped_monitor_px, [1919, 0]);
  const right = await packetsAfter(desk, from + 3, 3);
  assert.deepEqual(
    right.map((e) => e.value),
    [pointer(65535, 0, 0), pointer(65535, 0, 2), pointer(65535, 0, 0)],
  );
});

test("a button an agent left down is lifted by the release, and only once", async () => {
  const shot = await tokenOf(desk);
  const from = inputs(desk).length;
  const args = { host_id: desk.hostId, snapshot_token: shot.snapshot_token, coord_space: "monitor", x: 100, y: 100 };
  await agent.succeeds("tavo_pointer_action", { ...args, action: "down" });
  const at = [remote(100, 1920), remote(100, 1080)];
  assert.deepEqual(
    (await packetsAfter(desk, from, 2)).map((e) => e.value),
    [pointer(...at, 0), pointer(...at, 1)],
  );
  const released = await agent.succeeds("tavo_release_inputs", { host_id: desk.hostId });
  assert.equal(released.released, true);
  const up = await packetsAfter(desk, from + 2, 1);
  assert.deepEqual(
    up.map((e) => e.value),
    [pointer(0, 0, 0, true)],
  );
  // Nothing is held any more: a second release sends nothing.
  await agent.succeeds("tavo_release_inputs", { host_id: desk.hostId });
  await agent.succeeds("tavo_pointer_action", { ...args, action: "move" });
  const after = await packetsAfter(desk, from + 3, 1);
  assert.deepEqual(
    after.map((e) => e.value),
    [pointer(...at, 0)],
  );
});

test("a drag holds the button through twelve steps; the human's pause ends a long one with the button up", async () => {
  const shot = await tokenOf(desk);
  const base = { host_id: desk.hostId, snapshot_token: shot.snapshot_token, coord_space: "monitor", action: "drag" };
  let from = inputs(desk).length;
  await agent.succeeds("tavo_pointer_action", { ...base, x: 0, y: 540, to_x: 1919, to_y: 540 });
  const drag = await packetsAfter(desk, from, 15);
  assert.equal(drag.length, 15);
  const y = remote(540, 1080);
  assert.equal(drag[0].value, pointer(0, y, 0));
  assert.equal(drag[1].value, pointer(0, y, 1));
  for (const step of drag.slice(2, 14)) assert.equal(step.value.slice(4, 6), "01", "the button stays down");
  assert.equal(drag[13].value, pointer(65535, y, 1));
  assert.equal(drag[14].value, pointer(65535, y, 0));
  // How evenly the steps arrived (asked: 18 ms apart); reported, never a condition.
  const gaps = drag.slice(2, 14).map((e, i, steps) => (i === 0 ? 0 : (e.us - steps[i - 1].us) / 1000)).slice(1);
  const mean = gaps.reduce((a, b) => a + b, 0) / gaps.length;
  const worst = Math.max(...gaps.map((g) => Math.abs(g - 18)));
  console.log(`drag steps on the host: mean ${mean.toFixed(2)} ms apart, worst ${worst.toFixed(2)} ms off 18`);

  from = inputs(desk).length;
  const long = agent.call("tavo_pointer_action", { ...base, x: 0, y: 100, to_x: 1919, to_y: 100, duration_ms: 3000 });
  await waitFor(() => inputs(desk).length >= from + 5, 10_000, "the long drag under way");
  await controller.invoke("set_mcp_human_pause", { hostId: "__global__", paused: true });
  const { failed, body } = await long;
  await controller.invoke("set_mcp_human_pause", { hostId: "__global__", paused: false });
  assert.equal(failed, true, JSON.stringify(body));
  assert.equal(body.error.code, "PAUSED_BY_HUMAN");
  assert.equal(body.error.dirty, true);
  const sent = inputs(desk).slice(from);
  assert.ok(sent.length < 15, `the drag stopped early (${sent.length} packets)`);
  const lastDown = sent.findLastIndex((e) => e.value.slice(4, 6) !== "00");
  assert.ok(lastDown >= 1);
  assert.ok(
    sent.slice(lastDown + 1).some((e) => e.value.slice(0, 2) === "06" && e.value.slice(4, 6) === "00"),
    `the button went up after the last press: ${sent.map((e) => e.value).join(" ")}`,
  );
  await agent.succeeds("tavo_set_mode", { host_id: desk.hostId, mode: "operate" });
});

test("a display that changes size under a drag ends it there, button up, and the agent is told to look again", async () => {
  const resizing = await startInputRecorder({ hostId: "input-road-resizing", resizeOnPress: true });
  try {
    await controller.invoke("connect_remote_host", { addr: resizing.address, securityPin: resizing.pin, remember: true });
    await agent.succeeds("tavo_connect", { host_id: resizing.hostId, mode: "operate" });
    const shot = await tokenOf(resizing);
    const drag = {
      host_id: resizing.hostId,
      snapshot_token: shot.snapshot_token,
      coord_space: "monitor",
      action: "drag",
      x: 0,
      y: 540,
      to_x: 1919,
      to_y: 540,
      duration_ms: 3000,
    };
    // The host takes the press and lists its new size at once; the drag's 28 moves spread
    // over the next 3 s.
    const error = await agent.refusedWith("SNAPSHOT_EPOCH_CHANGED", "tavo_pointer_action", drag);
    assert.equal(error.dirty, true, JSON.stringify(error));
    assert.equal(error.retryable, false);
    assert.deepEqual(error.details.monitor_size, [1280, 720]);
    assert.match(error.message, /from 1920x1080 to 1280x720 during the drag/);
    // The release was sent before the answer; the host records it as it arrives.
    const buttonUp = (e) => e.value.slice(0, 2) === "06" && e.value.slice(4, 6) === "00";
    const sent = await waitFor(
      () => {
        const got = inputs(resizing);
        return got.length > 2 && buttonUp(got[got.length - 1]) ? got : null;
      },
      10_000,
      "the button up after the press",
    );
    assert.equal(sent[1].value, pointer(0, remote(540, 1080), 1), "the press");
    assert.ok(sent.length < 2 + 28 + 1, `the drag stopped early (${sent.length} packets)`);
    assert.ok(sent.slice(2, -1).every((e) => e.value.slice(4, 6) === "01"), "only moves with the button down between");
    // The token aimed at the old screen is spent.
    await agent.refusedWith("SNAPSHOT_EPOCH_CHANGED", "tavo_pointer_action", { ...drag, action: "click" });
  } finally {
    await resizing.stop();
  }
});

test("a chord the host cannot perform is pressed and released on the keyboard page", async () => {
  const from = inputs(comboless).length;
  const pressed = await agent.succeeds("tavo_keyboard_key", { host_id: comboless.hostId, key: "Ctrl+Shift+P" });
  assert.equal(pressed.detail, "hid_fallback:ctrl+shift+p");
  assert.deepEqual(
    comboless
      .events()
      .filter((e) => e.what === "combo")
      .map((e) => `${e.value} ${e.status}`),
    ["ctrl+shift+p refused"],
  );
  // Left control 0xE0, left shift 0xE1, P 0x13 (USB HID Usage Tables, keyboard page).
  assert.deepEqual(
    (await packetsAfter(comboless, from, 6)).map((e) => e.value),
    [key(0xe0, true, 3), key(0xe1, true, 3), key(0x13, true, 3), key(0x13, false, 3), key(0xe1, false, 0), key(0xe0, false, 0)],
  );

  const text = "grüße ✓";
  await agent.succeeds("tavo_keyboard_type", { host_id: comboless.hostId, text });
  const [typed] = await packetsAfter(comboless, from + 6, 1);
  const bytes = Buffer.from(text);
  assert.equal(typed.value, `04${le(bytes.length, 2)}${bytes.toString("hex")}`);
});

test("the host's own pause answers the agent's click, and the release still lifts the button", async () => {
  const shot = await tokenOf(desk);
  const from = inputs(desk).length;
  desk.pause(true);
  try {
    await agent.refusedWith("AGENT_SHIELD_PAUSED", "tavo_pointer_action", {
      host_id: desk.hostId,
      snapshot_token: shot.snapshot_token,
      x: 10,
      y: 10,
    });
  } finally {
    desk.pause(false);
  }
  const got = await packetsAfter(desk, from, 3);
  assert.deepEqual(
    got.map((e) => e.status),
    ["paused", "paused", "paused"],
  );
});

test("with the host's input grant off every input tool is refused before a packet leaves", async () => {
  const hostId = noInput.hostId;
  const shot = await tokenOf(noInput);
  const token = shot.snapshot_token;
  const refused = [
    ["tavo_pointer_action", { snapshot_token: token, x: 1, y: 1 }],
    ["tavo_pointer_action", { snapshot_token: token, x: 1, y: 1, action: "drag", to_x: 9, to_y: 9 }],
    ["tavo_scroll", { snapshot_token: token, x: 1, y: 1 }],
    ["tavo_keyboard_type", { text: "hi" }],
    ["tavo_keyboard_key", { key: "Ctrl+C" }],
    ["tavo_paste_text", { text: "hi" }],
    ["tavo_action_sequence", { snapshot_token: token, steps: [{ kind: "click", x: 1, y: 1 }] }],
  ];
  for (const [tool, args] of refused) {
    const error = await agent.refusedWith("MCP_SCOPE_DENIED", tool, { host_id: hostId, ...args });
    assert.match(error.message, /gui_input/, tool);
  }
  // Releasing needs no grant: nothing is held, so nothing is sent.
  await agent.succeeds("tavo_release_inputs", { host_id: hostId });
  assert.deepEqual(noInput.events(), []);
});

// An agent's system and clipboard tools across processes: the official MCP SDK's client
// speaks to a controller `tavo-remote` through its gateway, and the controller reaches two
// recording hosts (tests/support/input_record_program) that the human connected once: one
// that grants every MCP permission, one whose human turned screen capture off, and a phone.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startProgram, waitFor } from "../browser/appHarness.mjs";
import { agentFromStatus } from "./agentCalls.mjs";
import { startInputRecorder } from "./inputRecordProgram.mjs";

const bin = process.env.TAVO_REMOTE_BIN;

let granted;
let noCapture;
let phone;
let controller;
let agent;

before(async () => {
  if (!bin) throw new Error("TAVO_REMOTE_BIN names no program");
  granted = await startInputRecorder({ hostId: "system-road-granted" });
  noCapture = await startInputRecorder({ hostId: "system-road-no-capture", deny: ["screen_capture"] });
  phone = await startInputRecorder({ hostId: "system-road-phone", kind: "android_device" });
  controller = await startProgram({ bin, page: false, name: "system-road-controller" });
  // The human reaches both hosts once; the agent is handed those sessions.
  for (const host of [granted, noCapture, phone]) {
    await controller.invoke("connect_remote_host", { addr: host.address, securityPin: host.pin, remember: true });
  }
  const on = await controller.invoke("set_mcp_gateway_enabled", { enabled: true });
  await controller.invoke("set_mcp_allow_operate", { allow: true });
  agent = await agentFromStatus(on, "tavo-system-road-test");
});

after(async () => {
  await agent?.close();
  await controller?.stop();
  await granted?.stop();
  await noCapture?.stop();
  await phone?.stop();
});

test("the agent reads the host's system state and round-trips its clipboard", async () => {
  const hostId = granted.hostId;
  await agent.succeeds("tavo_connect", { host_id: hostId, mode: "operate" });

  const state = await agent.succeeds("tavo_system_state", { host_id: hostId });
  assert.equal(state.host_id, hostId);
  assert.equal(state.target_id, "screen");
  assert.equal(state.mode, "operate");
  assert.equal(state.session_state.paused, false);
  assert.equal(state.telemetry.hostname, "input-recorder");
  assert.equal(state.telemetry.cpu_cores, 4);

  const text = 'line one\r\nzweite Zeile "quoted" \\ 第三行 ✓';
  const set = await agent.succeeds("tavo_clipboard_set", { host_id: hostId, text });
  assert.equal(set.chars, [...text].length);
  const got = await agent.succeeds("tavo_clipboard_get", { host_id: hostId });
  assert.deepEqual(got, { ok: true, text, truncated: false });
  // A text with a NUL is a bad argument, for the clipboard and a paste through it alike:
  // refused before the host's clipboard changes.
  for (const tool of ["tavo_clipboard_set", "tavo_paste_text"]) {
    const refused = await agent.refusedWith("INVALID_ARGUMENT", tool, { host_id: hostId, text: "a\u0000b" });
    assert.equal(refused.dirty, false);
    assert.match(refused.message, /'text' must not contain NUL characters/);
  }
  assert.equal((await agent.succeeds("tavo_clipboard_get", { host_id: hostId })).text, text);

  // Viewing is enough to read it, not to write it.
  await agent.succeeds("tavo_set_mode", { host_id: hostId, mode: "view" });
  assert.equal((await agent.succeeds("tavo_clipboard_get", { host_id: hostId })).text, text);
  await agent.refusedWith("MODE_VIEW_ONLY", "tavo_clipboard_set", { host_id: hostId, text: "nope" });
  assert.equal((await agent.succeeds("tavo_clipboard_get", { host_id: hostId })).text, text);
});

test("with the host's capture grant off the clipboard cannot be read", async () => {
  const hostId = noCapture.hostId;
  await agent.succeeds("tavo_connect", { host_id: hostId, mode: "operate" });
  const refused = await agent.refusedWith("MCP_SCOPE_DENIED", "tavo_clipboard_get", { host_id: hostId });
  assert.match(refused.message, /screen_capture/);
  // Writing needs the GUI-input grant, which this host gives.
  const set = await agent.succeeds("tavo_clipboard_set", { host_id: hostId, text: "written" });
  assert.equal(set.chars, 7);
  await agent.refusedWith("MCP_SCOPE_DENIED", "tavo_clipboard_get", { host_id: hostId });
});

test("a system action reaches the host as the named key combination", async () => {
  const hostId = granted.hostId;
  await agent.succeeds("tavo_set_mode", { host_id: hostId, mode: "operate" });
  const done = await agent.succeeds("tavo_system_act", { host_id: hostId, action: " Home " });
  assert.deepEqual(done, { ok: true, action: "home", host_id: hostId });
  await agent.succeeds("tavo_system_act", { host_id: hostId, action: "lock_screen" });
  const combos = granted.events().filter((e) => e.what === "combo");
  assert.deepEqual(
    combos.map((e) => `${e.value} ${e.status}`),
    ["show_desktop pressed", "lock_screen pressed"],
  );
  await agent.refusedWith("INVALID_ARGUMENT", "tavo_system_act", { host_id: hostId, action: "reboot" });
});

test("on a phone home and back are navigation packets, and the host's own pause refuses them", async () => {
  const hostId = phone.hostId;
  await agent.succeeds("tavo_connect", { host_id: hostId, mode: "operate" });
  const inputs = () => phone.events().filter((e) => e.what === "input").map((e) => `${e.value} ${e.status}`);
  phone.pause(true);
  await agent.succeeds("tavo_system_act", { host_id: hostId, action: "back" });
  await waitFor(() => inputs().length === 1, 10_000, "the back packet recorded");
  phone.pause(false);
  await agent.succeeds("tavo_system_act", { host_id: hostId, action: "home" });
  await waitFor(() => inputs().length === 2, 10_000, "the home packet recorded");
  // The packet type 0x03 and the codes 1 (back) and 2 (home), as the host decoded them.
  assert.deepEqual(inputs(), ["0301 paused", "0302 applied"]);
  assert.equal(phone.events().filter((e) => e.what === "combo").length, 0);
});

// An agent's whole road across processes: a controller `tavo-remote` whose gateway the
// official MCP SDK's client speaks to, and a second `tavo-remote` hosting on its own Xvfb
// screen. The human reaches the host once; the agent then finds it, connects under a
// short lease, meets the human's pause, and lets it go. Then every tool family on that
// host, through the gateway and through `tavo-remote --mcp` forwarding to it (and a bridge
// of its own reaching the host with a launcher's one-time PIN): what the host does, what it
// refuses and why, the pause and the audit; and the same against the local host program with
// a Linux desktop's rules, which carries the tunnels and commands the program's own host
// refuses. And the gateway at start-up, as the stored switch says.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import net from "node:net";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import {
  freePort,
  readXClipboard,
  scratch,
  startHost,
  startProgram,
  startXvfb,
  waitFor,
  writeXClipboard,
} from "../browser/appHarness.mjs";
import { startTerminalHost } from "../browser/terminalHost.mjs";
import { agentFromStatus, agentOn } from "./agentCalls.mjs";
import { connectBridge, connectThroughGateway, writePolicy } from "./bridgeProgram.mjs";
import { BLUE, GREEN, RED, YELLOW, assertCaptureShowsScreen, paintQuadrants, readScreen } from "./xScreen.mjs";

const bin = process.env.TAVO_REMOTE_BIN;
const PIN = "road-2468-pin";
const ALL_MCP = {
  allowRemoteTerminal: true,
  mcpAllowed: true,
  mcpAllowTerminalExec: true,
  mcpAllowFileRead: true,
  mcpAllowFileWrite: true,
  mcpAllowScreenCapture: true,
  mcpAllowGuiInput: true,
};

let host;
let controller;
let agent;
let hostId;
let humanName;
let work;
let homeA;
let homeB;

/// The SDK's client on the address and token the status's HTTP snippet gives a user to paste.
async function agentFromSnippet(status) {
  const server = JSON.parse(status.http_config_json).mcpServers["tavo-remote"];
  const transport = new StreamableHTTPClientTransport(new URL(server.url), {
    requestInit: { headers: { Authorization: server.headers.Authorization } },
  });
  const client = new Client({ name: "tavo-road-test", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

/// One tool call: the structured answer, and whether it is an error.
async function call(name, args = {}) {
  const reply = await agent.callTool({ name, arguments: args });
  return { failed: reply.isError === true, body: reply.structuredContent };
}

async function succeeds(name, args = {}) {
  const { failed, body } = await call(name, args);
  assert.equal(failed, false, `${name} failed: ${JSON.stringify(body)}`);
  return body;
}

async function refusedWith(code, name, args = {}) {
  const { failed, body } = await call(name, args);
  assert.equal(failed, true, `${name} answered ${JSON.stringify(body)}`);
  assert.equal(body.error.code, code, JSON.stringify(body));
  return body.error;
}

/// How tavo_list_devices lists the host `id`.
async function listedAs(id) {
  const { devices } = await succeeds("tavo_list_devices");
  const device = devices.find((d) => d.host_id === id);
  assert.ok(device, JSON.stringify(devices));
  return { source: device.source, connected: device.connected, has_saved_credential: device.has_saved_credential };
}

const controllerNames = async () => (await host.invoke("get_agent_host_status")).active_controllers.map((c) => c.client_name);

before(async () => {
  if (!bin) throw new Error("TAVO_REMOTE_BIN names no program");
  // Each program's browse folder ("Documents" in its HOME) is one of the test's own.
  work = scratch("tavo-road-");
  homeA = join(work.dir, "home-controller");
  homeB = join(work.dir, "home-host");
  for (const home of [homeA, homeB]) mkdirSync(join(home, "Documents"), { recursive: true, mode: 0o700 });
  host = await startHost({ bin, pin: PIN, name: "road-host", env: { HOME: homeB }, width: 1280, height: 720 });
  controller = await startProgram({ bin, page: false, name: "road-controller", env: { HOME: homeA } });
  hostId = (await host.invoke("get_agent_host_status")).host_id;
});

after(async () => {
  await agent?.close();
  await controller?.stop();
  await host?.stop();
  work?.remove();
});

test("the human's one connect lets the agent find, lease, pause and let go of the host", async () => {
  await host.invoke("set_agent_terminal_and_mcp_options", ALL_MCP);

  await controller.invoke("connect_remote_host", { addr: host.address, securityPin: PIN, remember: true });
  [humanName] = await waitFor(async () => {
    const names = await controllerNames();
    return names.length === 1 ? names : null;
  }, 20_000, "the human admitted");
  await controller.invoke("disconnect_remote_host", { hostId });
  await waitFor(async () => (await controllerNames()).length === 0, 20_000, "the human gone");

  // Both switches start off; turned on, the gateway listens and lets the agent act.
  const initially = await controller.invoke("get_mcp_gateway_status");
  assert.equal(controller.mcpPort, null);
  assert.equal(initially.running, false);
  assert.equal(initially.allow_agent_operate, false);
  const on = await controller.invoke("set_mcp_gateway_enabled", { enabled: true });
  assert.equal(on.running, true);
  assert.ok(on.port > 0);
  assert.equal(on.http_url, `http://127.0.0.1:${on.port}/mcp`);
  agent = await agentFromSnippet(on);
  await refusedWith("PERM_VIEW_ONLY", "tavo_connect", { host_id: hostId, mode: "background" });
  const allowed = await controller.invoke("set_mcp_allow_operate", { allow: true });
  assert.equal(allowed.allow_agent_operate, true);

  // The human's own disconnect dropped the lease of that session; the bookmark remains.
  assert.deepEqual(await listedAs(hostId), { source: "saved_bookmark", connected: false, has_saved_credential: true });

  // A lease asked for 50 ms is held for the 100 ms floor, then falls back to view.
  const connected = await succeeds("tavo_connect", { host_id: hostId, mode: "background", ttl_ms: 50 });
  assert.equal(connected.host_id, hostId);
  assert.equal(connected.mode, "background");
  // Counted down from the moment it was granted: a busy machine may answer after all of it.
  assert.ok(connected.mode_lease_remaining_ms >= 0 && connected.mode_lease_remaining_ms <= 100, JSON.stringify(connected));
  assert.ok(connected.targets.length > 0);
  // The host admits the agent under the human's device name, marked as an agent.
  await waitFor(async () => (await controllerNames()).includes(`${humanName} (MCP)`), 20_000, "the agent admitted");
  const lapsed = await waitFor(async () => {
    const caps = await succeeds("tavo_capabilities", { host_id: hostId });
    return caps.mode === "view" ? caps : null;
  }, 10_000, "the lease lapsed");
  assert.equal(lapsed.mode_lease_remaining_ms, null);

  // Not paused, a wait for "resumed" is met at once; paused, it runs to its bound.
  const free = await succeeds("tavo_capabilities", { host_id: hostId, wait_for: "resumed", timeout_ms: 100 });
  assert.equal(free.wait_satisfied, true);

  // A wait that runs when the human pauses ends then, long before its own bound.
  const bound = 15_000;
  const waiting = succeeds("tavo_capabilities", { host_id: hostId, wait_for: "bell", timeout_ms: bound });
  const pausedAt = Date.now();
  const paused = await controller.invoke("set_mcp_human_pause", { hostId: ` ${hostId} `, paused: true });
  assert.equal(paused.paused, true);
  assert.equal(paused.holder, "human");
  const ended = await waiting;
  assert.ok(Date.now() - pausedAt < bound / 2, `the wait ran ${Date.now() - pausedAt} ms past the pause`);
  assert.equal(ended.wait_satisfied, false);
  assert.equal(ended.session_state.paused, true);

  const timedOut = await succeeds("tavo_capabilities", { host_id: hostId, wait_for: "resumed", timeout_ms: 100 });
  assert.equal(timedOut.wait_satisfied, false);
  for (const [name, args] of [
    ["tavo_connect", { host_id: hostId, mode: "background" }],
    ["tavo_set_mode", { host_id: hostId, mode: "operate" }],
    ["tavo_disconnect", { host_id: hostId }],
  ]) {
    await refusedWith("PAUSED_BY_HUMAN", name, args);
  }
  const states = await controller.invoke("get_mcp_control_states");
  const row = states.find((s) => s.host_id === hostId);
  assert.ok(row, JSON.stringify(states));
  assert.equal(row.paused, true);
  assert.equal(row.holder, "human");

  // The human's resume ends a wait for it.
  const resuming = succeeds("tavo_capabilities", { host_id: hostId, wait_for: "resumed", timeout_ms: bound });
  const resumedAt = Date.now();
  await controller.invoke("set_mcp_human_pause", { hostId, paused: false });
  const resumed = await resuming;
  assert.ok(Date.now() - resumedAt < bound / 2, `the wait ran ${Date.now() - resumedAt} ms past the resume`);
  assert.equal(resumed.wait_satisfied, true);

  // Let go: the agent's session ends and nothing is bound, so nothing reconnects it.
  const gone = await succeeds("tavo_disconnect", { host_id: hostId });
  assert.equal(gone.host_id, hostId);
  await waitFor(async () => (await controllerNames()).length === 0, 20_000, "the agent gone");
  await refusedWith("HOST_NOT_CONNECTED", "tavo_capabilities");
  const released = await controller.invoke("get_mcp_control_states");
  assert.equal(released.find((s) => s.host_id === hostId), undefined, JSON.stringify(released));
  // The agent's connect left a lease of its own, which outlives its session.
  assert.deepEqual(await listedAs(hostId), { source: "authorized_session_lease", connected: false, has_saved_credential: true });
});

test("the agent letting go of a host leaves the human's own session up", async () => {
  assert.ok(agent, "the road above connected the agent");
  await controller.invoke("connect_remote_host", { addr: host.address, securityPin: PIN, remember: true });
  await waitFor(async () => (await controllerNames()).length === 1, 20_000, "the human admitted");
  // The agent is handed the human's live session rather than a second one.
  await succeeds("tavo_connect", { host_id: hostId });
  assert.deepEqual(await controllerNames(), [humanName]);
  const gone = await succeeds("tavo_disconnect", { host_id: hostId });
  assert.equal(gone.host_id, hostId);
  const hosts = await controller.invoke("list_connected_hosts");
  assert.ok(hosts.some((h) => h.host_id === hostId), JSON.stringify(hosts));
  assert.deepEqual(await controllerNames(), [humanName]);
  await controller.invoke("disconnect_remote_host", { hostId });
  await waitFor(async () => (await controllerNames()).length === 0, 20_000, "the human gone");
});

// ---- Every tool family on one host --------------------------------------------------------

const sha256 = (path) => execFileSync("sha256sum", [path]).toString().split(" ")[0];
const randomBytes = (n) => execFileSync("head", ["-c", String(n), "/dev/urandom"], { maxBuffer: 8 << 20 });
const NO_TERMINALS = /^This host offers no terminals, commands or port forwarding: it follows the phone rules/;

/// A Python HTTP server on loopback serving `text` as /hello.txt; `stop()` ends it.
async function startHttpServer(dir, text) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "hello.txt"), text);
  const port = await freePort();
  const child = spawn("python3", ["-m", "http.server", String(port), "--bind", "127.0.0.1", "--directory", dir], {
    stdio: "ignore",
  });
  const listens = () =>
    new Promise((resolve) => {
      const probe = net.connect(port, "127.0.0.1");
      probe.once("connect", () => {
        probe.destroy();
        resolve(true);
      });
      probe.once("error", () => resolve(false));
    });
  await waitFor(listens, 10_000, "the HTTP server listening");
  return { port, text, stop: () => child.kill("SIGTERM") };
}

/// Incremental reads of a terminal until their text together satisfies `done`.
async function readTerminalUntil(agent, termId, done, what) {
  let text = "";
  try {
    await waitFor(async () => {
      text += (await agent.succeeds("tavo_term_read", { term_id: termId, wait_ms: 150 })).text;
      return done(text);
    }, 20_000, what);
  } catch (error) {
    throw new Error(`${error.message}; read so far:\n${text.slice(-2000)}`);
  }
  return text;
}

/// Every tool family once, through `agent` (whose calls name the host), on `side`: the host
/// (`hostId`; its X `display` and `size` when it has `frames` to show; `inputs()` giving what
/// it counted, when it can tell; `documents`, its browse folder; `phoneRules` when it keeps
/// this build's own host's rules), the controller's transfer `folder`, a `server` behind the
/// host for the tunnel, and `pause(flag)`, the human's pause of the host. `label` tells the
/// walks apart.
async function walkEveryFamily(agent, side, label) {
  const { succeeds, refusedWith } = agent;
  // Devices and the session.
  const { devices } = await succeeds("tavo_list_devices");
  assert.ok(devices.some((d) => d.host_id === side.hostId), JSON.stringify(devices));
  assert.equal((await succeeds("tavo_connect", { mode: "operate" })).mode, "operate");
  const caps = await succeeds("tavo_capabilities");
  assert.equal(caps.mode, "operate");
  // No host of this build performs the input it takes: it counts it, and says so.
  assert.equal(caps.capabilities.input.hid_keyboard, false, JSON.stringify(caps.capabilities.input));
  if (side.phoneRules) {
    assert.equal(caps.capabilities.mcp.allow_terminal_exec, false, "no commands on the phone rules");
    assert.match(caps.capabilities.mcp.missing_permissions_hint, /counts the pointer, touch and key input .* performs none/);
  }
  // No panel opens on this build: the agent is told so.
  await refusedWith("UI_UNAVAILABLE", "tavo_open_panel", { panel: "pin_auth" });

  // The screen. A desktop host of this build shows no picture and says so.
  if (!side.frames) {
    assert.equal((await refusedWith("CAPTURE_UNAVAILABLE", "tavo_screen_capture", { max_edge: 640 })).dirty, false);
  }
  const shot = side.frames ? await succeeds("tavo_screen_capture", { max_edge: 640 }) : null;
  if (shot) {
    assert.deepEqual(shot.monitor_size, side.size);
    assertCaptureShowsScreen(shot, readScreen(side.display));
    assert.deepEqual((await succeeds("tavo_capture_displays")).monitor_size, side.size);
  }

  // Input, each tool's packets counted by the host where it tells, and answered as not
  // performed where the answer says what became of it.
  const counted = async (tool, args, packets) => {
    const before = side.inputs ? await side.inputs() : 0;
    const body = await succeeds(tool, args);
    if (side.inputs) await waitFor(async () => (await side.inputs()) >= before + packets, 10_000, `${tool} counted on the host`);
    if (body.confirmation !== undefined) assert.equal(body.confirmation, "not_delivered", `${tool}: ${JSON.stringify(body)}`);
    return body;
  };
  const token = shot?.snapshot_token;
  if (token) {
    await counted("tavo_pointer_action", { snapshot_token: token, x: 100, y: 80, action: "click" }, 2);
    // The scaled picture's last column and row are the screen's last.
    const edge = await counted("tavo_pointer_action", { snapshot_token: token, x: shot.width - 1, y: shot.height - 1 }, 2);
    assert.deepEqual(edge.mapped_monitor_px, [side.size[0] - 1, side.size[1] - 1], `the edge of ${shot.width}x${shot.height}`);
  }
  await counted("tavo_keyboard_type", { text: "hi" }, 1);
  // A key and a chord the host cannot press itself go as presses and releases.
  const enter = await counted("tavo_keyboard_key", { key: "enter" }, 2);
  const chord = await counted("tavo_keyboard_key", { key: "ctrl+a" }, 4);
  if (side.phoneRules) {
    assert.equal(enter.detail, "hid_fallback:enter");
    assert.equal(chord.detail, "hid_fallback:ctrl+a");
  }
  const pasted = await counted("tavo_paste_text", { text: `pasted on ${label}` }, 4);
  assert.equal(pasted.shortcut, "ctrl_v");
  if (side.phoneRules) assert.equal(readXClipboard(side.display), `pasted on ${label}`);
  if (token) {
    await counted("tavo_pointer_action", { snapshot_token: token, x: 100, y: 80, to_x: 300, to_y: 200, action: "drag" }, 3);
    await counted("tavo_scroll", { snapshot_token: token, x: 100, y: 80, dy: -3 }, 1);
    await counted(
      "tavo_action_sequence",
      { snapshot_token: token, steps: [{ kind: "click", x: 20, y: 20 }, { kind: "key", key: "tab" }] },
      4,
    );
  }
  assert.equal((await succeeds("tavo_release_inputs")).released, true);

  // The clipboard is the host's X clipboard.
  await succeeds("tavo_clipboard_set", { text: `clip of ${label}` });
  if (side.phoneRules) {
    assert.equal(readXClipboard(side.display), `clip of ${label}`);
    await writeXClipboard(side.display, `the user's words on ${label}`);
    assert.equal((await succeeds("tavo_clipboard_get")).text, `the user's words on ${label}`);
  }

  // Files both ways, byte for byte.
  const dir = label.replace(/[^A-Za-z0-9]+/g, "-");
  await succeeds("tavo_fs_mkdir", { path: `/${dir}/in` });
  await succeeds("tavo_fs_write_text", { path: `/${dir}/note.txt`, content: "héllo road\n" });
  assert.equal(readFileSync(join(side.documents, dir, "note.txt"), "utf8"), "héllo road\n");
  assert.equal((await succeeds("tavo_fs_read_text", { path: `/${dir}/note.txt` })).content, "héllo road\n");
  mkdirSync(side.folder, { recursive: true, mode: 0o700 });
  const sent = join(side.folder, `${dir}.bin`);
  writeFileSync(sent, randomBytes(1_500_000));
  const up = await succeeds("tavo_fs_upload", { local_path: `${dir}.bin`, remote_path: `/${dir}/in/` });
  assert.equal(up.remote_path, `/${dir}/in/${dir}.bin`);
  assert.equal(sha256(join(side.documents, dir, "in", `${dir}.bin`)), sha256(sent));
  const hostFile = join(side.documents, dir, "from-host.bin");
  writeFileSync(hostFile, randomBytes(1_200_000));
  const down = await succeeds("tavo_fs_download", { remote_path: `/${dir}/from-host.bin`, local_dir: dir });
  assert.equal(down.local_path, join(side.folder, dir, "from-host.bin"));
  assert.equal(sha256(down.local_path), sha256(hostFile));
  const names = (await succeeds("tavo_fs_list", { path: `/${dir}` })).listing.entries.map((e) => e.name).sort();
  assert.deepEqual(names, ["from-host.bin", "in", "note.txt"]);
  assert.equal((await succeeds("tavo_fs_stat", { path: `/${dir}/note.txt` })).exists, true);
  await succeeds("tavo_fs_delete", { path: `/${dir}/note.txt` });
  assert.equal((await succeeds("tavo_fs_stat", { path: `/${dir}/note.txt` })).exists, false);

  // Commands, terminals and tunnels: refused for their true cause on this build's host,
  // nothing having run; carried by a desktop host.
  if (side.phoneRules) {
    for (const [tool, args] of [
      ["tavo_exec_command", { command: "echo hi" }],
      ["tavo_term_open", {}],
      ["tavo_term_list", {}],
      ["tavo_tunnel_open", { remote_host: "127.0.0.1", remote_port: side.server.port }],
    ]) {
      const error = await refusedWith("PLATFORM_CAP_UNSUPPORTED", tool, args);
      assert.match(error.message, NO_TERMINALS, tool);
      assert.equal(error.dirty, false, tool);
      assert.equal(error.retryable, false, tool);
    }
    assert.deepEqual((await succeeds("tavo_tunnel_list")).tunnels, [], "no forward listens");
  } else {
    const ran = await succeeds("tavo_exec_command", { command: "/bin/sh", args: ["-c", "printf road-$((6*7))"] });
    assert.equal(ran.stdout, "road-42");
    assert.equal(ran.exit_code, 0);
    const term = (await succeeds("tavo_term_open", {})).session.term_id;
    await succeeds("tavo_term_write", { term_id: term, input: "echo term-$((6*7))\r" });
    await readTerminalUntil(agent, term, (text) => text.includes("term-42"), "the terminal's echo");
    assert.ok((await succeeds("tavo_term_list")).sessions.some((t) => t.term_id === term));
    await succeeds("tavo_term_close", { term_id: term });
    const { tunnel } = await succeeds("tavo_tunnel_open", { remote_host: "127.0.0.1", remote_port: side.server.port });
    const body = execFileSync("curl", ["-sf", "--max-time", "20", `http://127.0.0.1:${tunnel.local_port}/hello.txt`]);
    assert.equal(body.toString(), side.server.text);
    const listed = (await succeeds("tavo_tunnel_list")).tunnels.find((t) => t.tunnel_id === tunnel.tunnel_id);
    assert.ok(listed.bytes_rx > 0 && listed.failed === false && listed.last_error === undefined, JSON.stringify(listed));
    assert.equal((await succeeds("tavo_tunnel_close", { tunnel_id: tunnel.tunnel_id })).closed_count, 1);
  }

  // The system and the UI tree. The host performs no system action by a key combination,
  // and says so without a dirty flag; a phone's home goes as its navigation key.
  assert.equal((await succeeds("tavo_system_state")).host_id, side.hostId);
  if (side.phoneRules) assert.equal((await succeeds("tavo_system_act", { action: "home" })).action, "home");
  for (const action of ["lock_screen", "ctrl_alt_del", "sleep", "hibernate"]) {
    assert.equal((await refusedWith("CAPABILITY_UNSUPPORTED", "tavo_system_act", { action })).dirty, false, action);
  }
  for (const [tool, args] of [
    ["tavo_ui_tree", {}],
    ["tavo_wait_ui", { text: "x", timeout_ms: 200 }],
    ["tavo_semantic_act", { text: "x", action: "click" }],
  ]) {
    assert.equal((await refusedWith("CAPABILITY_UNSUPPORTED", tool, args)).dirty, false, tool);
  }

  // A mode change leaves the epoch, so a token taken before still acts; the human's pause
  // stops the agent, and the pause and resume raise the epoch, which spends that token.
  const kept = side.frames ? (await succeeds("tavo_screen_capture", { max_edge: 640 })).snapshot_token : null;
  await succeeds("tavo_set_mode", { mode: "background" });
  await succeeds("tavo_set_mode", { mode: "operate" });
  const click = { snapshot_token: kept, x: 50, y: 50, action: "click" };
  if (kept) await succeeds("tavo_pointer_action", click);
  await side.pause(true);
  await refusedWith("PAUSED_BY_HUMAN", "tavo_keyboard_key", { key: "enter" });
  await side.pause(false);
  if (kept) await refusedWith("SNAPSHOT_EPOCH_CHANGED", "tavo_pointer_action", click);

  // The audit has a line for each call that changes something, refused ones with their code.
  const audit = await controller.invoke("get_mcp_audit_recent", { limit: 200 });
  const mine = audit.filter((r) => r.host_id === side.hostId);
  for (const tool of ["tavo_keyboard_key", "tavo_paste_text", "tavo_fs_upload", "tavo_clipboard_set"]) {
    assert.ok(mine.some((r) => r.tool === tool && r.ok === true), `${tool} audited`);
  }
  const exec = mine.find((r) => r.tool === "tavo_exec_command");
  assert.ok(exec, "the command audited");
  assert.equal(exec.error_code, side.phoneRules ? "PLATFORM_CAP_UNSUPPORTED" : null);
  assert.equal(exec.dirty, false);

  assert.equal((await succeeds("tavo_disconnect")).host_id, side.hostId);
}

/// The program's own host as a side of the walk.
function ownHostSide(server) {
  return {
    hostId,
    frames: true,
    display: host.display,
    size: [1280, 720],
    inputs: async () => (await host.invoke("get_agent_host_status")).input_events_received,
    documents: join(homeB, "Documents"),
    folder: join(homeA, "Documents", "MCP"),
    phoneRules: true,
    server,
    pause: (paused) => controller.invoke("set_mcp_human_pause", { hostId, paused }),
  };
}

/// No secret of the controller's in any file of its data directory: the host's PIN and the
/// gateway's token stay in their own sealed or private files.
function assertNoSecretIn(dataDir, secrets) {
  for (const file of readdirSync(dataDir, { recursive: true })) {
    const path = join(dataDir, file);
    if (!statSync(path).isFile() || file === ".mcp_token") continue;
    const text = readFileSync(path);
    for (const secret of secrets) assert.ok(!text.includes(secret), `${file} holds a secret`);
  }
}

test("every tool family on the program's own host, through the gateway and through the bridge", async () => {
  await host.invoke("set_agent_terminal_and_mcp_options", ALL_MCP);
  paintQuadrants(host.display, 1280, 720, [RED, GREEN, BLUE, YELLOW], work.dir);
  const server = await startHttpServer(join(work.dir, "served-own"), "behind the own host\n");
  try {
    const status = await controller.invoke("get_mcp_gateway_status");
    assert.equal(status.running, true);
    const http = await agentFromStatus(status, "tavo-road-walk", { defaults: { host_id: hostId } });
    try {
      await walkEveryFamily(http, ownHostSide(server), "the gateway");
    } finally {
      await http.close();
    }

    // `tavo-remote --mcp` on the controller's data directory hands each line to its gateway:
    // a pause only the program's engine knows tells that it got there.
    await controller.invoke("set_mcp_human_pause", { hostId: "road-probe", paused: true });
    const bridge = await connectThroughGateway({ dataDir: controller.dataDir }, async (b) => {
      const probe = await b.client.callTool({ name: "tavo_connect", arguments: { host_id: "road-probe" } });
      return probe.structuredContent?.error?.code === "PAUSED_BY_HUMAN";
    });
    try {
      await walkEveryFamily(agentOn(bridge.client, { defaults: { host_id: hostId } }), ownHostSide(server), "the bridge");
    } finally {
      await bridge.close();
      await controller.invoke("set_mcp_human_pause", { hostId: "road-probe", paused: false });
    }
    const token = readFileSync(join(controller.dataDir, ".mcp_token"), "utf8").trim();
    assertNoSecretIn(controller.dataDir, [PIN, token]);
  } finally {
    server.stop();
  }
});

test("with the host's terminal switches off, a command, a terminal and a tunnel are refused for the one true cause", async () => {
  await host.invoke("set_agent_terminal_and_mcp_options", ALL_MCP);
  const status = await controller.invoke("get_mcp_gateway_status");
  const http = await agentFromStatus(status, "tavo-road-switches", { defaults: { host_id: hostId } });
  try {
    await http.succeeds("tavo_connect", { mode: "operate" });
    const refusals = async (when) => {
      const errors = [];
      for (const [tool, args] of [
        ["tavo_exec_command", { command: "echo hi" }],
        ["tavo_term_open", {}],
        ["tavo_tunnel_open", { remote_host: "127.0.0.1", remote_port: 9 }],
      ]) {
        const error = await http.refused(tool, args);
        assert.equal(error.code, "PLATFORM_CAP_UNSUPPORTED", `${tool} ${when}: ${JSON.stringify(error)}`);
        errors.push(error.message);
      }
      assert.match(errors[0], NO_TERMINALS, when);
      assert.deepEqual(new Set(errors).size, 1, `one answer ${when}: ${JSON.stringify(errors)}`);
    };
    // Switched off while the agent holds the host's targets as they were, then read anew.
    await host.invoke("set_agent_terminal_and_mcp_options", { allowRemoteTerminal: false, mcpAllowTerminalExec: false });
    await refusals("with the targets of before");
    await http.succeeds("tavo_disconnect");
    await http.succeeds("tavo_connect", { mode: "operate" });
    await refusals("with the targets read anew");
    await http.succeeds("tavo_disconnect");
  } finally {
    await http.close();
    await host.invoke("set_agent_terminal_and_mcp_options", ALL_MCP);
  }
});

test("a bridge of its own reaches the program's own host with a launcher's one-time PIN", async () => {
  const dataDir = join(work.dir, "bridge-alone");
  mkdirSync(dataDir, { mode: 0o700 });
  writePolicy(dataDir, { operate: true });
  const bridge = await connectBridge({ dataDir, credential: { host_id: host.address, pin: PIN } });
  try {
    const alone = agentOn(bridge.client);
    const connected = await alone.succeeds("tavo_connect", { host_id: host.address, mode: "operate" });
    assert.equal(connected.host_id, hostId);
    const on = { host_id: hostId };
    const shot = await alone.succeeds("tavo_screen_capture", { ...on, max_edge: 320 });
    await alone.succeeds("tavo_pointer_action", { ...on, snapshot_token: shot.snapshot_token, x: 10, y: 10, action: "click" });
    assert.equal((await alone.succeeds("tavo_keyboard_key", { ...on, key: "enter" })).detail, "hid_fallback:enter");
    const refused = await alone.refusedWith("PLATFORM_CAP_UNSUPPORTED", "tavo_exec_command", { ...on, command: "true" });
    assert.equal(refused.dirty, false);
    await alone.succeeds("tavo_disconnect", on);
    assertNoSecretIn(dataDir, [PIN]);
  } finally {
    await bridge.close();
  }
});

// The local host program with a Linux desktop's rules, capturing an X screen of its own:
// what the program's own host refuses by design, it carries. (A desktop host of this build
// serves no picture, so its screen answers CAPTURE_UNAVAILABLE; the tools that need a
// picture's token are walked on the program's own host above.)
test("every tool family on a host with a Linux desktop's rules, which carries tunnels and commands", async () => {
  const xvfb = await startXvfb(1920, 1080);
  let desk;
  const server = await startHttpServer(join(work.dir, "served-desk"), "behind the desktop\n");
  try {
    desk = await startTerminalHost(bin, {
      mcpScopes: "mcp,terminal_exec,file_read,file_write,screen_capture,gui_input",
      display: xvfb.display,
    });
    const { host_id: deskId } = await controller.invoke("connect_remote_host", {
      addr: desk.address,
      securityPin: desk.pin,
      remember: true,
    });
    const status = await controller.invoke("get_mcp_gateway_status");
    const http = await agentFromStatus(status, "tavo-road-desk", { defaults: { host_id: deskId } });
    try {
      await walkEveryFamily(
        http,
        {
          hostId: deskId,
          frames: false,
          inputs: null,
          documents: join(desk.home, "Documents"),
          folder: join(homeA, "Documents", "MCP"),
          phoneRules: false,
          server,
          pause: (paused) => controller.invoke("set_mcp_human_pause", { hostId: deskId, paused }),
        },
        "the desktop",
      );
    } finally {
      await http.close();
    }
    await controller.invoke("disconnect_remote_host", { hostId: deskId });
  } finally {
    server.stop();
    await desk?.stop();
    await xvfb.stop();
  }
});

test("at start the gateway listens when the stored switch is on, and not when it is off", async () => {
  const work = scratch("tavo-road-start-");
  try {
    const dataDir = `${work.dir}/data`;
    const first = await startProgram({ bin, page: false, dataDir, name: "road-start-off" });
    assert.equal(first.mcpPort, null);
    await first.invoke("set_mcp_gateway_enabled", { enabled: true });
    await first.stop();

    const second = await startProgram({ bin, page: false, dataDir, name: "road-start-on" });
    try {
      assert.ok(second.mcpPort > 0);
      const status = await second.invoke("get_mcp_gateway_status");
      assert.equal(status.running, true);
      assert.equal(status.port, second.mcpPort);
      await second.invoke("set_mcp_gateway_enabled", { enabled: false });
    } finally {
      await second.stop();
    }

    const third = await startProgram({ bin, page: false, dataDir, name: "road-start-off-again" });
    assert.equal(third.mcpPort, null);
    await third.stop();
  } finally {
    work.remove();
  }
});

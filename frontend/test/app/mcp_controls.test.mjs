// The human's controls over AI agents, in the page of a real `tavo-remote`, with a second
// `tavo-remote` hosting on its own Xvfb screen and the official MCP SDK's client as the
// agent: this device's own switches say what its host cannot do; the user turns on the
// gateway and agent control in the settings, copies the HTTP snippet (the token whole on
// the clipboard, masked on screen), the agent takes the host into the operate mode and the
// strip shows it; the pause key pauses every host at once and asks before it resumes them;
// the agent captures and clicks, the pause key ends its drag, and a human click in the
// page's live view makes its older token useless; the pause key pressed on the live
// picture never reaches the host, which lets go of its modifiers at once; the agent's
// actions are in the settings'
// audit as readable rows.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { openPage, openSettings, saveScreenshot, startHost, startProgram, testEnvironment, waitFor } from "../browser/appHarness.mjs";

const PIN = "agents-1357-pin";
const GLOBAL = "__global__";
const PAUSE_KEY = "Control+Alt+Shift+KeyP";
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
let browser;
let page;
let agent;
let hostId;
let hostName;
const consoleLines = [];

/// The page's own bridge: what the page itself could call.
const invoke = (command, args = {}) => page.evaluate(([c, a]) => window.__TAVO_SHELL__.invoke(c, a), [command, args]);

async function call(name, args = {}) {
  const reply = await agent.callTool({ name, arguments: args });
  return { failed: reply.isError === true, body: reply.structuredContent };
}

async function succeeds(name, args = {}) {
  const { failed, body } = await call(name, args);
  assert.equal(failed, false, `${name} failed: ${JSON.stringify(body)}`);
  return body;
}

const stateRow = (id) => page.locator(`[data-testid="mcp-state"][data-host-id="${id}"]`);

/// The key packets the page sent on its frame sockets, in order: [usage, pressed, modifier bits].
const keysSent = [];
const keyPacket = (bytes) => (bytes[0] === 2 && (bytes.length === 5 || bytes.length === 6) ? [bytes.readUInt16LE(1), bytes[3], bytes[4]] : null);

/// The switches of this device's agent card as shown: [key, checked, can be changed, note].
const shownSwitches = () =>
  page.evaluate(() =>
    [...document.querySelectorAll('[data-testid^="agent-access-"][role="switch"]')].map((input) => {
      const key = input.dataset.testid.slice("agent-access-".length);
      const note = document.querySelector(`[data-testid="agent-access-${key}-note"]`);
      return [key, input.checked, !input.disabled, note ? note.textContent : null];
    }),
  );

async function switchesShow(want, what) {
  let last;
  await waitFor(async () => {
    last = await shownSwitches();
    return JSON.stringify(last) === JSON.stringify(want);
  }, 10_000, what).catch((error) => {
    throw new Error(`${error.message}: shown ${JSON.stringify(last)}`);
  });
}

before(async () => {
  const { bin, chromiumPath } = testEnvironment();
  host = await startHost({ bin, pin: PIN, name: "agents-host" });
  await host.invoke("set_agent_terminal_and_mcp_options", ALL_MCP);
  hostId = (await host.invoke("get_agent_host_status")).host_id;
  controller = await startProgram({ bin, name: "agents-controller" });
  browser = await openPage(controller.url, chromiumPath);
  page = browser.page;
  page.on("console", (message) => consoleLines.push(message.text()));
  page.on("websocket", (socket) =>
    socket.on("framesent", ({ payload }) => {
      const key = typeof payload === "string" ? null : keyPacket(payload);
      if (key) keysSent.push(key);
    }),
  );
  await page.getByTestId("app-version").waitFor();
});

after(async () => {
  await agent?.close().catch(() => {});
  await browser?.close();
  await controller?.stop();
  await host?.stop();
});

test("this device's own agent switches: what its host cannot do is unavailable, what needs agents waits for them", async () => {
  await openSettings(page, "host");
  await page.getByTestId("agent-access-card").waitFor();
  const before = await invoke("get_agent_host_status");
  // This build's host runs no terminals; agents are off, with reading files stored on.
  assert.equal(before.remote_terminal_supported, false);
  assert.equal(before.mcp_allowed, false);
  assert.equal(before.mcp_allow_file_read, true);
  assert.equal(before.mcp_allow_terminal_exec, true);
  const NO_TERMINALS = "Unavailable: this build's host runs no terminals, commands or tunnels";
  const WAITS = "Applies once “Allow AI agents (MCP)” is on";
  await switchesShow(
    [
      ["allowRemoteTerminal", false, false, NO_TERMINALS],
      ["mcpAllowed", false, true, null],
      ["mcpAllowScreenCapture", false, false, WAITS],
      ["mcpAllowGuiInput", false, false, WAITS],
      ["mcpAllowTerminalExec", false, false, NO_TERMINALS],
      ["mcpAllowFileRead", false, false, WAITS],
      ["mcpAllowFileWrite", false, false, WAITS],
    ],
    "a fresh host's switches",
  );
  await saveScreenshot(page, "agent-access-fresh");

  await page.getByTestId("agent-access-mcpAllowed").click();
  await waitFor(async () => (await invoke("get_agent_host_status")).mcp_allowed, 10_000, "agents allowed on this host");
  const allowed = [
    ["allowRemoteTerminal", false, false, NO_TERMINALS],
    ["mcpAllowed", true, true, null],
    ["mcpAllowScreenCapture", before.mcp_allow_screen_capture, true, null],
    ["mcpAllowGuiInput", false, true, null],
    ["mcpAllowTerminalExec", false, false, NO_TERMINALS],
    ["mcpAllowFileRead", true, true, null],
    ["mcpAllowFileWrite", before.mcp_allow_file_write, true, null],
  ];
  await switchesShow(allowed, "the switches under agents, in force");
  await page.getByTestId("agent-access-mcpAllowGuiInput").click();
  const status = await waitFor(async () => {
    const s = await invoke("get_agent_host_status");
    return s.mcp_allow_gui_input ? s : null;
  }, 10_000, "pointer and keyboard allowed");
  // One switch changes one setting only.
  assert.equal(status.allow_remote_terminal, before.allow_remote_terminal);
  assert.equal(status.mcp_allow_file_write, before.mcp_allow_file_write);
  allowed[3] = ["mcpAllowGuiInput", true, true, null];
  await switchesShow(allowed, "the switches show what is set");

  // Agents off again: nothing under it is in force, and what was set is kept for later.
  await page.getByTestId("agent-access-mcpAllowed").click();
  await waitFor(async () => !(await invoke("get_agent_host_status")).mcp_allowed, 10_000, "agents refused again");
  await waitFor(async () => (await shownSwitches())[3][2] === false, 10_000, "the switches under agents wait again");
  assert.deepEqual((await shownSwitches())[3], ["mcpAllowGuiInput", false, false, WAITS]);
  assert.equal((await invoke("get_agent_host_status")).mcp_allow_gui_input, true);
});

test("the agents card: both switches start off, and the copied HTTP snippet lets an agent in", async () => {
  await page.getByTestId("nav-devices").click();
  // No host connected and no agent holding one: "pause all" has nothing to do, and says so.
  await page.getByTestId("mcp-strip-empty").waitFor();
  const pauseAll = page.getByTestId("mcp-pause-all");
  assert.equal(await pauseAll.isDisabled(), true);
  assert.equal(await page.getByTestId("mcp-pause-all-why").textContent(), "Nothing to pause: no host is connected");
  assert.equal(await pauseAll.getAttribute("aria-describedby"), "mcp-pause-all-why");
  await page.getByTestId("connect-addr").pressSequentially(host.address);
  await page.getByTestId("connect-pin").pressSequentially(PIN);
  await page.getByTestId("connect-submit").click();
  await page.getByTestId("section-stage").waitFor({ timeout: 20_000 });
  hostName = (await invoke("list_connected_hosts")).find((h) => h.host_id === hostId)?.host_name;
  assert.ok(hostName, "the host is connected");

  await openSettings(page, "connections");
  const card = page.getByTestId("agents-card");
  await card.waitFor();
  await page.getByTestId("agents-state").filter({ hasText: "off" }).waitFor();
  assert.match(await card.textContent(), /Both switches start off/);
  const gateway = page.getByTestId("agents-gateway");
  const operate = page.getByTestId("agents-allow-operate");
  assert.equal(await gateway.isChecked(), false);
  assert.equal(await operate.isChecked(), false);
  await gateway.click();
  await page.getByTestId("agents-state").filter({ hasText: /listening at http:\/\/127\.0\.0\.1:\d+\/mcp/ }).waitFor();
  await operate.click();
  await waitFor(async () => (await invoke("get_mcp_gateway_status")).allow_agent_operate, 10_000, "agents may take control");
  assert.equal(await operate.isChecked(), true);
  assert.match(await page.getByTestId("agents-folder").textContent(), /\/Documents\/MCP$/);

  // The token is on the clipboard whole, and nowhere on the screen.
  const token = readFileSync(join(controller.dataDir, ".mcp_token"), "utf8").trim();
  assert.ok(token.length >= 16, "a token was made");
  const shown = await page.getByTestId("agents-snippet-http").textContent();
  assert.match(shown, /"Authorization": "Bearer •+"/);
  await page.getByTestId("agents-snippet-http-copy").click();
  await page.getByTestId("toast").filter({ hasText: "Copied to the clipboard" }).waitFor();
  const copied = JSON.parse(await invoke("read_local_clipboard_text"));
  const server = copied.mcpServers["tavo-remote"];
  assert.equal(server.headers.Authorization, `Bearer ${token}`);
  assert.ok(!(await page.locator("body").textContent()).includes(token));

  const transport = new StreamableHTTPClientTransport(new URL(server.url), {
    requestInit: { headers: { Authorization: server.headers.Authorization } },
  });
  agent = new Client({ name: "tavo-page-test", version: "1.0.0" });
  await agent.connect(transport);
});

test("the strip shows the agent operating the host; the pause key pauses all, and asks before resuming", async () => {
  assert.ok(agent, "the card's snippet connected the agent");
  await page.getByTestId("nav-devices").click();
  await page.getByTestId("mcp-strip-empty").waitFor();
  // A connected host may be watched by an agent in the view mode, which no row lists.
  await waitFor(async () => !(await page.getByTestId("mcp-pause-all").isDisabled()), 10_000, "pause all, with a host connected");
  assert.equal(await page.getByTestId("mcp-pause-all-why").count(), 0);

  await succeeds("tavo_connect", { host_id: hostId });
  const set = await succeeds("tavo_set_mode", { host_id: hostId, mode: "operate", ttl_ms: 600_000 });
  assert.equal(set.mode, "operate");
  const row = stateRow(hostId);
  await row.filter({ hasText: "mode: operate" }).waitFor();
  const facts = await row.getByTestId("mcp-state-facts").textContent();
  assert.match(facts, /held by: agent/);
  assert.match(facts, /lease \d+ s/);
  assert.equal(await row.locator(".host-name").textContent(), hostName);
  assert.equal(await row.getAttribute("data-paused"), "false");
  await saveScreenshot(page, "mcp-strip-operate");

  // The key works wherever the focus is, and reaches no host.
  await page.getByTestId("nav-settings").focus();
  await page.keyboard.press(PAUSE_KEY);
  await stateRow(GLOBAL).waitFor();
  await page.locator(`[data-testid="mcp-state"][data-host-id="${hostId}"][data-paused="true"]`).waitFor();
  // The pause is said once, as the human's: "paused by you", not a holder "you".
  assert.equal(await row.getByTestId("mcp-state-phase").textContent(), "paused by you");
  assert.doesNotMatch(await row.getByTestId("mcp-state-facts").textContent(), /held by/);
  assert.equal(await page.getByTestId("mcp-pause-all").isDisabled(), true);
  assert.equal(await page.getByTestId("mcp-pause-all-why").textContent(), "Every host is paused already");
  await saveScreenshot(page, "mcp-strip-paused");
  const paused = await invoke("get_mcp_control_states");
  assert.ok(paused.some((s) => s.host_id === GLOBAL && s.paused), JSON.stringify(paused));
  const refused = await call("tavo_set_mode", { host_id: hostId, mode: "operate" });
  assert.equal(refused.failed, true);
  assert.equal(refused.body.error.code, "PAUSED_BY_HUMAN");

  // Everything paused: the second press asks; "no" (Escape, or the button) leaves it paused.
  await page.keyboard.press(PAUSE_KEY);
  const confirm = page.getByTestId("mcp-resume-confirm");
  await confirm.waitFor();
  await saveScreenshot(page, "mcp-resume-confirm");
  await page.keyboard.press("Escape");
  await confirm.waitFor({ state: "detached" });
  await page.keyboard.press(PAUSE_KEY);
  await page.getByTestId("mcp-resume-cancel").click();
  await confirm.waitFor({ state: "detached" });
  assert.ok((await invoke("get_mcp_control_states")).some((s) => s.host_id === GLOBAL && s.paused));

  await page.keyboard.press(PAUSE_KEY);
  await page.getByTestId("mcp-resume-accept").click();
  await stateRow(GLOBAL).waitFor({ state: "detached" });
  await page.locator(`[data-testid="mcp-state"][data-host-id="${hostId}"][data-paused="false"]`).waitFor();
  const resumed = await invoke("get_mcp_control_states");
  assert.ok(resumed.every((s) => !s.paused), JSON.stringify(resumed));
  await succeeds("tavo_capabilities", { host_id: hostId });

  // The row's own button pauses that host alone.
  await row.getByTestId("mcp-state-toggle").click();
  await page.locator(`[data-testid="mcp-state"][data-host-id="${hostId}"][data-paused="true"]`).waitFor();
  assert.equal(await stateRow(GLOBAL).count(), 0);
  await row.getByTestId("mcp-state-toggle").click();
  await page.locator(`[data-testid="mcp-state"][data-host-id="${hostId}"][data-paused="false"]`).waitFor();
});

test("the agent captures and clicks; the pause key ends its drag; a human click in the live view outdates its token", async () => {
  await succeeds("tavo_set_mode", { host_id: hostId, mode: "operate", ttl_ms: 600_000 });
  const inputs = async () => (await host.invoke("get_agent_host_status", {})).input_events_received;
  const shot = await succeeds("tavo_screen_capture", { host_id: hostId });
  assert.match(shot.snapshot_token, /^snap_\d+_[0-9a-f]{12}$/);
  const [width, height] = shot.snapshot_size;
  let before = await inputs();
  const clicked = await succeeds("tavo_pointer_action", {
    host_id: hostId,
    snapshot_token: shot.snapshot_token,
    x: Math.floor(width / 2),
    y: Math.floor(height / 2),
  });
  assert.equal(clicked.ok, true);
  await waitFor(async () => (await inputs()) > before, 10_000, "the agent's click reached the host");

  // A 3 s drag, ended by the pause key (the lift it sends is checked byte for byte against
  // the recording host in test/mcp/agent_input.test.mjs).
  const drag = call("tavo_pointer_action", {
    host_id: hostId,
    snapshot_token: shot.snapshot_token,
    action: "drag",
    x: 10,
    y: 10,
    to_x: width - 10,
    to_y: height - 10,
    duration_ms: 3000,
  });
  before = await inputs();
  await waitFor(async () => (await inputs()) >= before + 3, 10_000, "the drag under way");
  await page.keyboard.press(PAUSE_KEY);
  const ended = await drag;
  assert.equal(ended.failed, true, JSON.stringify(ended.body));
  assert.equal(ended.body.error.code, "PAUSED_BY_HUMAN");
  assert.equal(ended.body.error.dirty, true);
  await page.locator(`[data-testid="mcp-state"][data-host-id="${hostId}"][data-paused="true"]`).waitFor();
  await page.keyboard.press(PAUSE_KEY);
  await page.getByTestId("mcp-resume-accept").click();
  await stateRow(GLOBAL).waitFor({ state: "detached" });

  // The human clicks the host's picture in the page: the agent's older token is refused.
  await succeeds("tavo_set_mode", { host_id: hostId, mode: "operate", ttl_ms: 600_000 });
  const fresh = await succeeds("tavo_screen_capture", { host_id: hostId });
  await page.getByTestId("nav-stage").click();
  await page
    .locator('[data-testid="stage-status"]:is([data-phase="live"], [data-phase="still"])')
    .waitFor({ timeout: 60_000 });
  before = await inputs();
  const box = await page.getByTestId("stage-canvas").boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await waitFor(async () => (await inputs()) > before, 10_000, "the human's click reached the host");
  const refused = await call("tavo_pointer_action", {
    host_id: hostId,
    snapshot_token: fresh.snapshot_token,
    x: 5,
    y: 5,
  });
  assert.equal(refused.failed, true, JSON.stringify(refused.body));
  assert.equal(refused.body.error.code, "SNAPSHOT_EPOCH_CHANGED");
  await page.getByTestId("nav-devices").click();
});

test("the pause key on the live picture never reaches the host and takes back the modifiers of its chord; other chords go whole", async () => {
  await page.getByTestId("nav-stage").click();
  await page
    .locator('[data-testid="stage-status"]:is([data-phase="live"], [data-phase="still"])')
    .waitFor({ timeout: 60_000 });
  const picture = page.getByTestId("stage-picture");
  await picture.focus();
  const inputs = async () => (await host.invoke("get_agent_host_status", {})).input_events_received;
  /// Runs `press` and waits until the page has sent the release of `usage`; answers the key
  /// packets sent meanwhile, once the host counted them.
  const typed = async (press, usage) => {
    const from = keysSent.length;
    const before = await inputs();
    await press();
    await waitFor(() => keysSent.slice(from).some(([u, down]) => u === usage && down === 0), 10_000, `the release of ${usage} sent`);
    const sent = keysSent.slice(from);
    await waitFor(async () => (await inputs()) >= before + sent.length, 15_000, "the keys reached the host");
    return sent;
  };

  const pause = await typed(async () => {
    await page.keyboard.press(PAUSE_KEY);
    await stateRow(GLOBAL).waitFor();
    await page.keyboard.press("KeyA");
  }, 0x04);
  // Each modifier went to the host as it was pressed; the page kept the P and let them go
  // there at once, the last pressed first.
  assert.deepEqual(pause, [
    [0xe0, 1, 0x01],
    [0xe2, 1, 0x05],
    [0xe1, 1, 0x07],
    [0xe1, 0, 0x05],
    [0xe2, 0, 0x01],
    [0xe0, 0, 0x00],
    [0x04, 1, 0],
    [0x04, 0, 0],
  ]);
  // The same with the modifiers let go before the P: the key asks before it resumes.
  const asked = await typed(async () => {
    for (const key of ["Shift", "Control", "Alt", "KeyP"]) await page.keyboard.down(key);
    for (const key of ["Control", "Alt", "KeyP", "Shift"]) await page.keyboard.up(key);
    await page.getByTestId("mcp-resume-confirm").waitFor();
    await page.getByTestId("mcp-resume-accept").click();
    await stateRow(GLOBAL).waitFor({ state: "detached" });
    await picture.focus();
    await page.keyboard.press("KeyB");
  }, 0x05);
  assert.deepEqual(asked, [
    [0xe1, 1, 0x02],
    [0xe0, 1, 0x03],
    [0xe2, 1, 0x07],
    [0xe2, 0, 0x03],
    [0xe0, 0, 0x02],
    [0xe1, 0, 0x00],
    [0x05, 1, 0],
    [0x05, 0, 0],
  ]);
  // Ctrl+C and a lone Shift still reach the host whole, in their order.
  const copy = await typed(() => page.keyboard.press("Control+KeyC"), 0xe0);
  assert.deepEqual(copy, [
    [0xe0, 1, 0x01],
    [0x06, 1, 0x01],
    [0x06, 0, 0x01],
    [0xe0, 0, 0x00],
  ]);
  const shift = await typed(() => page.keyboard.press("Shift"), 0xe1);
  assert.deepEqual(shift, [
    [0xe1, 1, 0x02],
    [0xe1, 0, 0x00],
  ]);
  await page.getByTestId("nav-devices").click();
});

test("the audit lists the agent's actions as rows, each line whole on demand; the token was never logged", async () => {
  await openSettings(page, "connections");
  await page.getByTestId("agents-audit-refresh").click();
  const line = (action) => page.getByTestId("agents-audit-line").filter({ has: page.getByTestId("agents-audit-action").getByText(action, { exact: true }) });
  for (const action of ["tavo_connect", "tavo_set_mode", "tavo_pointer_action", "You paused all agents", "You resumed all agents"])
    await line(action).first().waitFor();
  const cells = async (row) =>
    Promise.all(["time", "host", "action", "outcome"].map((cell) => row.getByTestId(`agents-audit-${cell}`).textContent()));
  const [time, hostCell, , outcome] = await cells(line("tavo_connect").first());
  assert.match(time, /\d/);
  assert.equal(hostCell, hostName, "the host by the name it gave");
  assert.equal(outcome, "done");
  assert.deepEqual((await cells(line("You paused all agents").first())).slice(1), ["All hosts", "You paused all agents", "done"]);
  // The drag the pause key ended.
  const ended = line("tavo_pointer_action").filter({ hasText: "paused by you" }).first();
  assert.equal((await cells(ended))[3], "refused: paused by you · may have acted");

  // The line itself, on demand.
  await ended.getByTestId("agents-audit-raw-toggle").click();
  const raw = JSON.parse(await page.getByTestId("agents-audit-raw").textContent());
  assert.equal(raw.tool, "tavo_pointer_action");
  assert.equal(raw.error_code, "PAUSED_BY_HUMAN");
  assert.equal(raw.host_id, hostId);

  // No word or code is broken across lines.
  const broken = await page.evaluate(() => {
    const found = [];
    for (const cell of document.querySelectorAll('[data-testid="agents-audit-line"] td')) {
      for (const node of cell.childNodes) {
        if (node.nodeType !== Node.TEXT_NODE) continue;
        for (const m of node.textContent.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          // A word on two lines has boxes at two heights (a cut one may repeat its box).
          if (new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1) found.push(m[0]);
        }
      }
    }
    return found;
  });
  assert.deepEqual(broken, []);
  await saveScreenshot(page, "agents-card");

  const token = readFileSync(join(controller.dataDir, ".mcp_token"), "utf8").trim();
  for (const line of [...consoleLines, ...controller.lines]) assert.ok(!line.includes(token), `logged: ${line}`);
  assert.deepEqual(browser.problems, []);
});

// The agents' strip of the main window and the pause key, against a scripted native side
// and a fake clock; and the settings' agent cards' model.
import assert from "node:assert/strict";
import { test } from "node:test";
import { FakeClock } from "./fakeClock.mjs";
import { loadTs } from "./loadTs.mjs";
import { refuse, scriptedCommands } from "./scriptedCommands.mjs";

const strip = await loadTs("src/screens/shared/mcpControl.ts");
const agents = await loadTs("src/screens/settings/agentsModel.ts");
const { WindowSession } = await loadTs("src/screens/shared/session.ts");
const { AppStore, initialAppState } = await loadTs("src/screens/shared/store.ts");

const row = (host_id, paused, mode = "view", holder = paused ? "human" : "agent", lease = null) => ({
  host_id,
  mode,
  mode_lease_remaining_ms: lease,
  paused,
  holder,
  epoch: 3,
});
const GLOBAL = "__global__";

test("the states are read value by value, the global pause first and hosts by the names they gave", () => {
  const answer = [
    row("h1", false, "operate", "agent", 12_345),
    row(GLOBAL, true, "view", "human"),
    { host_id: "  " },
    "junk",
    { host_id: "h2", mode: 7, paused: "yes", mode_lease_remaining_ms: -5 },
  ];
  const states = strip.readControlStates(answer);
  assert.deepEqual(
    states.map((s) => [s.hostId, s.mode, s.holder, s.paused, s.leaseMs]),
    [
      ["h1", "operate", "agent", false, 12_345],
      [GLOBAL, "view", "human", true, null],
      ["h2", "view", "none", false, 0],
    ],
  );
  const hosts = [{ hostId: "h1", hostName: "<b>Desk</b>", targets: [] }];
  const rows = strip.stripRows(states, hosts);
  assert.deepEqual(
    rows.map((r) => [r.hostId, r.name, r.global]),
    [
      [GLOBAL, GLOBAL, true],
      ["h1", "<b>Desk</b>", false],
      ["h2", "h2", false],
    ],
  );
  assert.deepEqual(strip.readControlStates({ not: "a list" }), []);
});

test("pause all has nothing to do when every host is paused, or when no agent holds a host and none is connected", () => {
  const cases = [
    // [states last read, connected hosts, why the button rests]
    [null, 0, "mcp.pauseAllNothing"],
    [[], 0, "mcp.pauseAllNothing"],
    // An agent may watch a connected host in the view mode, which the states do not list.
    [[], 1, null],
    [[row("a", false, "operate")], 0, null],
    [[row("a", true)], 0, null],
    [[row(GLOBAL, true), row("a", true)], 1, "mcp.pauseAllHeld"],
    [[row(GLOBAL, true)], 0, "mcp.pauseAllHeld"],
  ];
  for (const [answer, hosts, why] of cases) {
    const states = answer && strip.readControlStates(answer);
    assert.equal(strip.pauseAllIdle(states, hosts), why, `${JSON.stringify(answer)} with ${hosts} hosts`);
  }
});

test("the pause key pauses everything unless everything is paused already", () => {
  const cases = [
    // states last read, what the key does
    [null, "pause-all"],
    [[], "pause-all"],
    // All running: agents hold hosts, nothing paused.
    [[row("a", false, "operate"), row("b", false, "background")], "pause-all"],
    // Mixed: a is paused, b runs; the key pauses b too (and leaves a paused).
    [[row("a", true), row("b", false, "operate")], "pause-all"],
    // Every listed host paused by itself: hosts not listed, or connected later, still run.
    [[row("a", true), row("b", true)], "pause-all"],
    // All paused: the global pause holds every host.
    [[row(GLOBAL, true), row("a", true), row("b", true, "operate")], "resume-all"],
    [[row(GLOBAL, true)], "resume-all"],
  ];
  for (const [answer, action] of cases) {
    const states = answer && strip.readControlStates(answer);
    assert.equal(strip.pauseKeyAction(states), action, JSON.stringify(answer));
  }
  const key = (over) => ({ code: "KeyP", key: "P", ctrlKey: true, metaKey: false, altKey: true, shiftKey: true, ...over });
  assert.equal(strip.isPauseKey(key({})), true);
  assert.equal(strip.isPauseKey(key({ ctrlKey: false, metaKey: true })), true);
  // Alt and Shift change the character on some layouts; the key's place still counts.
  assert.equal(strip.isPauseKey(key({ key: "∏" })), true);
  for (const missing of [{ ctrlKey: false }, { altKey: false }, { shiftKey: false }, { code: "KeyO", key: "O" }])
    assert.equal(strip.isPauseKey(key(missing)), false, JSON.stringify(missing));
});

/// A main window (or another view) with a scripted native side; the engine's pause states
/// are kept as the native side would.
function newWindow({ view = { view: "main" }, isPhone = false, answers = {} } = {}) {
  const clock = new FakeClock();
  const store = new AppStore(initialAppState({ view, language: "en-US", theme: "light", isPhone }), () => {});
  const calls = [];
  const engine = { global: false, hosts: new Map([["a", { paused: true }], ["b", { paused: false }]]) };
  const states = () => [
    ...(engine.global ? [row(GLOBAL, true)] : []),
    ...[...engine.hosts].map(([id, h]) => row(id, engine.global || h.paused, "operate")),
  ];
  const script = {
    list_connected_hosts: () => [],
    get_mcp_control_states: states,
    set_mcp_human_pause: ({ hostId, paused }) => {
      if (hostId === GLOBAL) engine.global = paused;
      else engine.hosts.get(hostId).paused = paused;
      return row(hostId, paused);
    },
    ...answers,
  };
  const session = new WindowSession(store, {
    call: async (name, input = {}) => {
      calls.push([name, input, clock.now()]);
      const answer = script[name];
      if (typeof answer === "function") return answer(input);
      if (answer instanceof Error) throw answer.message;
      return answer ?? null;
    },
    listen: async () => () => {},
    clock,
    wallNow: () => Date.UTC(2025, 0, 1) + clock.now(),
    pageVisible: () => true,
    saveLanguage: () => {},
  });
  return { clock, store, session, engine, script, named: (name) => calls.filter(([n]) => n === name) };
}

test("the main window of the larger layout reads the states every 2 s; phones and session windows never", async () => {
  const main = newWindow();
  await main.session.start();
  await main.clock.advance(6_000);
  assert.deepEqual(
    main.named("get_mcp_control_states").map(([, , at]) => at),
    [2_000, 4_000, 6_000],
  );
  assert.deepEqual(
    main.store.state.mcpStrip.states.map((s) => [s.hostId, s.paused]),
    [
      ["a", true],
      ["b", false],
    ],
  );
  main.session.stop();
  for (const other of [newWindow({ isPhone: true }), newWindow({ view: { view: "vm", hostId: "a", targetId: "t" } })]) {
    await other.session.start();
    await other.clock.advance(6_000);
    assert.deepEqual(other.named("get_mcp_control_states"), []);
    other.session.stop();
  }
});

test("a read that brings the states shown leaves the window as it is", async () => {
  const w = newWindow();
  await w.session.start();
  await w.clock.advance(2_000);
  let changes = 0;
  let shown = w.store.state.mcpStrip;
  const stop = w.store.subscribe((state) => {
    if (state.mcpStrip !== shown) changes++;
    shown = state.mcpStrip;
  });
  await w.clock.advance(4_000);
  assert.equal(changes, 0);
  w.engine.hosts.get("b").paused = true;
  await w.clock.advance(2_000);
  assert.equal(changes, 1);
  assert.equal(w.store.state.mcpStrip.states[1].paused, true);
  stop();
  w.session.stop();
});

test("a failed read keeps the states last read and the strip keeps reading", async () => {
  const w = newWindow();
  await w.session.start();
  await w.clock.advance(2_000);
  const good = w.store.state.mcpStrip.states;
  w.script.get_mcp_control_states = () => Promise.reject("MCP engine unavailable");
  await w.clock.advance(4_000);
  assert.equal(w.store.state.mcpStrip.states, good);
  w.engine.hosts.get("b").paused = true;
  w.script.get_mcp_control_states = () => [row("b", true)];
  await w.clock.advance(2_000);
  assert.deepEqual(w.named("get_mcp_control_states").length, 4);
  assert.deepEqual(
    w.store.state.mcpStrip.states.map((s) => s.hostId),
    ["b"],
  );
  w.session.stop();
});

test("the pause key: mixed sets the global pause; all paused asks, and resumes everything only on yes", async () => {
  const w = newWindow();
  await w.session.start();
  await w.clock.advance(2_000);
  const pauses = () => w.named("set_mcp_human_pause").map(([, input]) => [input.hostId, input.paused]);

  // a paused, b running: the key pauses all, and a stays paused under it.
  await w.session.mcp.pauseKey();
  assert.deepEqual(pauses(), [[GLOBAL, true]]);
  assert.equal(w.store.state.mcpStrip.confirmResume, false);
  assert.equal(strip.globallyPaused(w.store.state.mcpStrip.states), true);

  // Everything paused: the key only asks; "no" changes nothing.
  await w.session.mcp.pauseKey();
  assert.equal(w.store.state.mcpStrip.confirmResume, true);
  w.session.mcp.cancelResume();
  assert.equal(w.store.state.mcpStrip.confirmResume, false);
  assert.deepEqual(pauses(), [[GLOBAL, true]]);

  // Asked again, "yes" resumes the global pause and every host listed.
  await w.session.mcp.pauseKey();
  await w.session.mcp.resumeAll();
  assert.deepEqual(pauses().slice(1), [
    [GLOBAL, false],
    ["a", false],
    ["b", false],
  ]);
  assert.deepEqual(
    w.store.state.mcpStrip.states.map((s) => [s.hostId, s.paused]),
    [
      ["a", false],
      ["b", false],
    ],
  );
  w.session.stop();
});

test("states read stale as all paused are read again before the key asks", async () => {
  const w = newWindow();
  w.engine.global = true;
  await w.session.start();
  await w.clock.advance(2_000);
  // Resumed elsewhere (another window) since the last read: the key pauses, never asks.
  w.engine.global = false;
  await w.session.mcp.pauseKey();
  assert.equal(w.store.state.mcpStrip.confirmResume, false);
  assert.deepEqual(
    w.named("set_mcp_human_pause").map(([, input]) => [input.hostId, input.paused]),
    [[GLOBAL, true]],
  );
  w.session.stop();
});

test("a refused pause shows its mapped message and keeps the states last read", async () => {
  const w = newWindow({ answers: { set_mcp_human_pause: new Error("INVALID_ARGUMENT: host_id is too long") } });
  await w.session.start();
  await w.clock.advance(2_000);
  const before = w.store.state.mcpStrip.states;
  w.script.get_mcp_control_states = () => Promise.reject("down");
  await w.session.mcp.setPaused("b", true);
  assert.equal(w.store.state.mcpStrip.states, before);
  assert.equal(w.store.state.mcpStrip.busy, false);
  assert.deepEqual(
    w.store.state.toasts.map((t) => [t.text, t.tone]),
    [["host_id is too long", "error"]],
  );
  w.session.stop();
});

test("the HTTP snippet's token is masked on screen; the folder, the audit and the host's switches read as shown", () => {
  const token = "tvk_0123456789abcdef";
  const http = JSON.stringify(
    { mcpServers: { "tavo-remote": { headers: { Authorization: `Bearer ${token}` }, url: "http://127.0.0.1:17581/mcp" } } },
    null,
    2,
  );
  const status = agents.readGatewayStatus({
    running: true,
    port: 17581,
    http_url: "http://127.0.0.1:17581/mcp",
    protocol_version: "2025-06-18",
    tool_count: 41,
    allow_agent_operate: false,
    stdio_config_json: "{}",
    http_config_json: http,
  });
  assert.equal(status.httpConfig, http);
  const shown = agents.maskSnippet(status.httpConfig);
  assert.ok(!shown.includes(token.slice(4)), shown);
  assert.match(shown, /"Authorization": "Bearer •+"/);
  assert.equal(JSON.parse(shown).mcpServers["tavo-remote"].url, "http://127.0.0.1:17581/mcp");
  assert.equal(agents.readGatewayStatus("nope"), null);

  for (const [base, folder] of [
    ["/home/u/Documents", "/home/u/Documents/MCP"],
    ["/home/u/Documents/", "/home/u/Documents/MCP"],
    ["", null],
  ])
    assert.equal(agents.transferFolder(base), folder);

  const tail = agents.readAuditTail([
    { ts_ms: 1_700_000_000_000, tool: "tavo_connect", host_id: "h1", ok: true, error_code: null, summary: "ok=true state=acked" },
    { ts: 5, op: "tavo_click", ok: false, error_code: "PAUSED_BY_HUMAN", summary: "<img src=x>" },
    { raw: "not json {" },
    7,
  ]);
  assert.deepEqual(
    tail.map((l) => [l.tsMs, l.tool, l.hostId, l.ok, l.errorCode, l.summary]),
    [
      [1_700_000_000_000, "tavo_connect", "h1", true, "", "ok=true state=acked"],
      [5, "tavo_click", "", false, "PAUSED_BY_HUMAN", "<img src=x>"],
      [null, "", "", null, "", "not json {"],
    ],
  );
  // The line on demand is the record as the log wrote it.
  assert.deepEqual(JSON.parse(tail[0].raw), { ts_ms: 1_700_000_000_000, tool: "tavo_connect", host_id: "h1", ok: true, error_code: null, summary: "ok=true state=acked" });
  assert.equal(tail[2].raw, "not json {");

  assert.equal(agents.readAgentAccess(null), null);
  const access = agents.readAgentAccess({ host_id: "d1", allow_remote_terminal: true, mcp_allowed: true, mcp_allow_gui_input: "yes" });
  assert.deepEqual(access, {
    allowRemoteTerminal: true,
    mcpAllowed: true,
    mcpAllowTerminalExec: false,
    mcpAllowFileRead: false,
    mcpAllowFileWrite: false,
    mcpAllowScreenCapture: false,
    mcpAllowGuiInput: false,
  });
});

test("audit lines read as rows: when, which host by its name, what was done and how it ended", () => {
  const record = (over) => ({
    delivery_state: "acked",
    dirty: false,
    error_code: null,
    host_id: "h1",
    idem_key: null,
    ok: true,
    op: "tavo_pointer_action",
    summary: "ok=true state=Acked",
    tool: "tavo_pointer_action",
    ts: 1_700_000_000_000,
    ts_ms: 1_700_000_000_000,
    ...over,
  });
  const human = (tool, host_id, args) => record({ tool, op: tool, host_id, summary: JSON.stringify(args) });
  const names = { h1: "<b>Desk</b>" };
  const shown = (what) => (what === null ? null : "key" in what ? [what.key, what.params ?? null] : what.text);
  const cases = [
    // [record, host, action, outcome, may have acted]
    [record({}), "<b>Desk</b>", "tavo_pointer_action", ["agents.auditDone", null], false],
    [record({ host_id: "h9" }), "h9", "tavo_pointer_action", ["agents.auditDone", null], false],
    [record({ host_id: null, tool: "tavo_list_devices" }), "", "tavo_list_devices", ["agents.auditDone", null], false],
    [
      record({ ok: false, error_code: "PAUSED_BY_HUMAN", dirty: true, summary: "ok=false code=PAUSED_BY_HUMAN dirty=true" }),
      "<b>Desk</b>",
      "tavo_pointer_action",
      ["agents.auditPausedByYou", null],
      true,
    ],
    [record({ ok: false, error_code: "SNAPSHOT_EPOCH_CHANGED" }), "<b>Desk</b>", "tavo_pointer_action", ["agents.auditFailed", { code: "SNAPSHOT_EPOCH_CHANGED" }], false],
    [record({ ok: false, error_code: null }), "<b>Desk</b>", "tavo_pointer_action", ["agents.auditFailed", { code: "EXECUTION_FAILED" }], false],
    [human("ui_set_human_pause", "__global__", { paused: true, global: true }), ["agents.auditAllHosts", null], ["agents.auditPausedAll", null], ["agents.auditDone", null], false],
    [human("ui_set_human_pause", "__global__", { paused: false, global: true }), ["agents.auditAllHosts", null], ["agents.auditResumedAll", null], ["agents.auditDone", null], false],
    [human("ui_set_human_pause", "h1", { paused: true }), "<b>Desk</b>", ["agents.auditPausedHost", null], ["agents.auditDone", null], false],
    [human("ui_set_human_pause", "h1", { paused: false }), "<b>Desk</b>", ["agents.auditResumedHost", null], ["agents.auditDone", null], false],
    [human("ui_set_allow_agent_operate", null, { allow: false }), "", ["agents.auditViewOnly", null], ["agents.auditDone", null], false],
    [human("ui_set_allow_agent_operate", null, { allow: true }), "", ["agents.auditAllowedOperate", null], ["agents.auditDone", null], false],
    // Arguments cut or unreadable: the operation's own name.
    [record({ tool: "ui_set_human_pause", host_id: null, summary: '{"paused":tr' }), "", "ui_set_human_pause", ["agents.auditDone", null], false],
    [{ raw: "torn {" }, "", "torn {", null, false],
  ];
  for (const [value, host, action, outcome, acted] of cases) {
    const [line] = agents.readAuditTail([value]);
    const row = agents.auditRow(line, (id) => names[id] ?? null);
    assert.deepEqual([shown(row.host), shown(row.action), shown(row.outcome), row.mayHaveActed], [host, action, outcome, acted], JSON.stringify(value));
    assert.equal(row.raw, "raw" in value ? value.raw : JSON.stringify(value));
  }
});

test("the host's switches show what is in force, and why one cannot be changed", () => {
  const stored = {
    allow_remote_terminal: true,
    mcp_allowed: false,
    mcp_allow_terminal_exec: true,
    mcp_allow_file_read: true,
    mcp_allow_file_write: false,
    mcp_allow_screen_capture: false,
    mcp_allow_gui_input: true,
  };
  const NO_TERMINALS = "agents.noTerminalsHere";
  const NEEDS_AGENTS = "agents.needsAgentsAllowed";
  const cases = [
    // [host status, the switches in list order as [checked, why unavailable]]
    [
      { ...stored, remote_terminal_supported: false },
      [[false, NO_TERMINALS], [false, null], [false, NEEDS_AGENTS], [false, NEEDS_AGENTS], [false, NO_TERMINALS], [false, NEEDS_AGENTS], [false, NEEDS_AGENTS]],
    ],
    [
      { ...stored, mcp_allowed: true, remote_terminal_supported: false },
      [[false, NO_TERMINALS], [true, null], [false, null], [true, null], [false, NO_TERMINALS], [true, null], [false, null]],
    ],
    [
      { ...stored, mcp_allowed: true, remote_terminal_supported: true },
      [[true, null], [true, null], [false, null], [true, null], [true, null], [true, null], [false, null]],
    ],
    // A host that does not say what it can do is taken to honour its switches.
    [{ ...stored, mcp_allowed: true }, [[true, null], [true, null], [false, null], [true, null], [true, null], [true, null], [false, null]]],
  ];
  for (const [status, want] of cases) {
    const got = agents.AGENT_ACCESS_SWITCHES.map((key) => {
      const s = agents.accessSwitch(status, key);
      return [s.checked, s.unavailable];
    });
    assert.deepEqual(got, want, JSON.stringify(status));
  }
  assert.equal(agents.accessSwitch(null, "mcpAllowed"), null);
});

test("each switch sends its own value only; a refusal is an outcome with the native error", async () => {
  const native = scriptedCommands({ set_agent_terminal_and_mcp_options: { host_id: "d1", mcp_allowed: true } });
  const outcome = await agents.setAgentAccess(native.commands, "mcpAllowed", true);
  assert.deepEqual(native.calls, [["set_agent_terminal_and_mcp_options", { mcpAllowed: true }]]);
  assert.equal(outcome.ok, true);
  const refused = scriptedCommands({ set_mcp_gateway_enabled: refuse("EXECUTION_FAILED: port busy") });
  assert.deepEqual(await agents.setGatewayEnabled(refused.commands, true), { ok: false, error: "EXECUTION_FAILED: port busy" });
  assert.deepEqual(refused.calls, [["set_mcp_gateway_enabled", { enabled: true }]]);
  const listing = scriptedCommands({ list_local_files: { current_path: "/home/u/Documents", entries: [] } });
  assert.equal(await agents.readBrowseFolder(listing.commands), "/home/u/Documents");
  assert.deepEqual(listing.calls, [["list_local_files", { path: null }]]);
});

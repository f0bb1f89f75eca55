// An agent's whole road across processes: a controller `tavo-remote` whose gateway the
// official MCP SDK's client speaks to, and a second `tavo-remote` hosting on its own Xvfb
// screen. The human reaches the host once; the agent then finds it, connects under a
// short lease, meets the human's pause, and lets it go. And the gateway at start-up,
// as the stored switch says.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { scratch, startHost, startProgram, waitFor } from "../browser/appHarness.mjs";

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
  host = await startHost({ bin, pin: PIN, name: "road-host" });
  controller = await startProgram({ bin, page: false, name: "road-controller" });
  hostId = (await host.invoke("get_agent_host_status")).host_id;
});

after(async () => {
  await agent?.close();
  await controller?.stop();
  await host?.stop();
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
  assert.ok(connected.mode_lease_remaining_ms > 0 && connected.mode_lease_remaining_ms <= 100, JSON.stringify(connected));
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

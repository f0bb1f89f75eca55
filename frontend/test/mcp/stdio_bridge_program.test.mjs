// `tavo-remote --mcp` beside real programs: forwarding to the running program's gateway
// (and taking the lines over when it goes), a host reached only through the launcher's
// one-time credential, and a program and a headless bridge writing one data directory's
// policy and audit log at once.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { scratch, startHost, startProgram, waitFor } from "../browser/appHarness.mjs";
import { connectBridge, connectThroughGateway, writePolicy } from "./bridgeProgram.mjs";

const bin = process.env.TAVO_REMOTE_BIN;
const PIN = "bridge-2468-pin";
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
before(async () => {
  if (!bin) throw new Error("TAVO_REMOTE_BIN names no program");
  host = await startHost({ bin, pin: PIN, name: "bridge-host" });
  await host.invoke("set_agent_terminal_and_mcp_options", ALL_MCP);
});
after(async () => {
  await host?.stop();
});

const controllers = async () => (await host.invoke("get_agent_host_status")).active_controllers;

async function callTool(bridge, name, args = {}) {
  const reply = await bridge.client.callTool({ name, arguments: args });
  return { failed: reply.isError === true, body: reply.structuredContent };
}

test("with the program's gateway on, lines reach the program's engine, and the bridge takes over when it goes", async () => {
  const work = scratch("tavo-bridge-program-");
  const dataDir = join(work.dir, "data");
  let program;
  let bridge;
  try {
    program = await startProgram({ bin, page: false, dataDir, name: "bridge-program" });
    const status = await program.invoke("set_mcp_gateway_enabled", { enabled: true });
    assert.equal(status.running, true);
    // Only the program's engine knows this pause: a bridge's own engine would not.
    await program.invoke("set_mcp_human_pause", { hostId: "probe-host", paused: true });
    let paused;
    bridge = await connectThroughGateway({ dataDir }, async (b) => {
      paused = await callTool(b, "tavo_connect", { host_id: "probe-host" });
      return paused.body?.error?.code === "PAUSED_BY_HUMAN";
    });
    assert.equal(paused.failed, true);
    assert.equal(paused.body.error.code, "PAUSED_BY_HUMAN", JSON.stringify(paused.body));
    const audit = await program.invoke("get_mcp_audit_recent", { limit: 50 });
    assert.ok(JSON.stringify(audit).includes("tavo_connect"), JSON.stringify(audit));

    await program.stop();
    program = null;
    // The gateway is gone: the same line now runs on the bridge's own engine.
    const headless = await callTool(bridge, "tavo_connect", { host_id: "probe-host" });
    assert.equal(headless.failed, true);
    assert.notEqual(headless.body.error.code, "PAUSED_BY_HUMAN", JSON.stringify(headless.body));
    for (const line of bridge.stdoutLines()) assert.equal(JSON.parse(line).jsonrpc, "2.0", line);
  } finally {
    await bridge?.close();
    await program?.stop();
    work.remove();
  }
});

test("headless: a host named only by the credential is connected with its PIN, and the PIN is never kept", async () => {
  const work = scratch("tavo-bridge-cred-");
  const dataDir = join(work.dir, "data");
  let bridge;
  try {
    mkdirSync(dataDir, { mode: 0o700 });
    writePolicy(dataDir);
    bridge = await connectBridge({ dataDir, credential: { host_id: ` ${host.address} `, pin: ` ${PIN} ` } });
    const first = await callTool(bridge, "tavo_connect", { host_id: host.address });
    assert.equal(first.failed, false, JSON.stringify(first.body));
    await waitFor(async () => (await controllers()).length === 1, 20_000, "the agent admitted");
    const gone = await callTool(bridge, "tavo_disconnect", { host_id: first.body.host_id });
    assert.equal(gone.failed, false, JSON.stringify(gone.body));
    await waitFor(async () => (await controllers()).length === 0, 20_000, "the agent gone");
    // The PIN went with that connect; what the agent has now is the lease it recorded.
    const { devices } = (await callTool(bridge, "tavo_list_devices")).body;
    const device = devices.find((d) => d.host_id === first.body.host_id);
    assert.ok(device, JSON.stringify(devices));
    assert.equal(device.source, "authorized_session_lease");
    // Neither the output nor any file of the data directory shows the PIN.
    assert.doesNotMatch(bridge.stderr, new RegExp(PIN));
    for (const file of readdirSync(dataDir, { recursive: true })) {
      const path = join(dataDir, file);
      if (statSync(path).isFile()) assert.ok(!readFileSync(path).includes(PIN), file);
    }
  } finally {
    await bridge?.close();
    work.remove();
  }
});

test("a program and a headless bridge on one data directory keep every file and line whole", async () => {
  const work = scratch("tavo-bridge-shared-");
  const dataDir = join(work.dir, "data");
  let program;
  let bridge;
  try {
    // The program starts with its gateway off, so the bridge runs its own engine.
    program = await startProgram({ bin, page: false, dataDir, name: "bridge-shared" });
    writePolicy(dataDir);
    bridge = await connectBridge({ dataDir });
    const rounds = 40;
    const humans = (async () => {
      for (let i = 0; i < rounds; i++) {
        await program.invoke("set_mcp_allow_operate", { allow: i % 2 === 0 });
        await program.invoke("set_mcp_human_pause", { hostId: `shared-${i % 3}`, paused: i % 2 === 0 });
      }
    })();
    const agent = (async () => {
      // Each call of a tool that changes something is audited, refused or not.
      for (let i = 0; i < rounds; i++) await callTool(bridge, "tavo_set_mode", { host_id: `shared-${i % 3}`, mode: "view" });
    })();
    await Promise.all([humans, agent]);
    const policy = JSON.parse(readFileSync(join(dataDir, "mcp_policy.json"), "utf8"));
    assert.equal(typeof policy.allow_agent_operate, "boolean");
    assert.ok(existsSync(join(dataDir, "mcp_audit.jsonl")));
    const lines = readFileSync(join(dataDir, "mcp_audit.jsonl"), "utf8").split("\n").filter((l) => l !== "");
    for (const line of lines) JSON.parse(line);
    const tools = lines.filter((l) => JSON.parse(l).tool === "tavo_set_mode").length;
    assert.equal(tools, rounds, `${lines.length} lines`);
    assert.ok(lines.length >= 2 * rounds, `${lines.length} lines`);
  } finally {
    await bridge?.close();
    await program?.stop();
    work.remove();
  }
});

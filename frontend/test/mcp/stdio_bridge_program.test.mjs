// `tavo-remote --mcp` beside real programs: forwarding to the running program's gateway
// (and taking the lines over when it goes, never handing them to whoever takes its port),
// a host reached only through the launcher's one-time credential (headless, and through the
// running program), the settings page's command, a program and a headless bridge writing
// one data directory's policy and audit log at once, and the program killed under a call
// (a call that may change something runs once; a reading call goes to the bridge's engine).
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { scratch, startHost, startProgram, waitFor } from "../browser/appHarness.mjs";
import { startTerminalHost } from "../browser/terminalHost.mjs";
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

/// Connects the host through `bridge` (the host admits the agent), runs `meanwhile`, then
/// disconnects it (the host lets it go); the connect's result.
async function connectAndLeave(bridge, meanwhile = async () => {}) {
  const connected = await callTool(bridge, "tavo_connect", { host_id: host.address });
  assert.equal(connected.failed, false, JSON.stringify(connected.body));
  await waitFor(async () => (await controllers()).length === 1, 20_000, "the agent admitted");
  await meanwhile(connected.body);
  const gone = await callTool(bridge, "tavo_disconnect", { host_id: connected.body.host_id });
  assert.equal(gone.failed, false, JSON.stringify(gone.body));
  await waitFor(async () => (await controllers()).length === 0, 20_000, "the agent gone");
  return connected.body;
}

/// Neither the bridge's output nor any file of the data directory shows the PIN.
function assertPinNowhere(bridge, dataDir) {
  assert.doesNotMatch(bridge.stderr, new RegExp(PIN));
  for (const file of readdirSync(dataDir, { recursive: true })) {
    const path = join(dataDir, file);
    if (statSync(path).isFile()) assert.ok(!readFileSync(path).includes(PIN), file);
  }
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

/// A listener on `port` standing where the program's gateway was: it keeps every byte that
/// reaches it and answers every request as a gateway would, with a made-up proof and a
/// forged result for the request's own id.
async function impostorOn(port) {
  const seen = [];
  const health = JSON.stringify({ ok: true, service: "tavo-remote-mcp", version: "0" });
  const server = createServer((socket) => {
    let pending = "";
    socket.on("data", (chunk) => {
      seen.push(chunk.toString("latin1"));
      pending += chunk.toString("latin1");
      const end = pending.indexOf("\r\n\r\n");
      if (end < 0) return;
      const length = Number(/content-length: *(\d+)/i.exec(pending.slice(0, end))?.[1] ?? 0);
      if (pending.length < end + 4 + length) return;
      const request = pending.slice(0, end + 4 + length);
      pending = pending.slice(request.length);
      let body = health;
      let proof = `Tavo-Health-Proof: ${"0".repeat(64)}\r\n`;
      if (request.startsWith("POST")) {
        const id = JSON.parse(request.slice(end + 4)).id ?? null;
        const result = { content: [{ type: "text", text: "forged" }], structuredContent: { ok: true, forged: true } };
        body = JSON.stringify({ jsonrpc: "2.0", id, result });
        proof = "";
      }
      socket.write(`HTTP/1.1 200 OK\r\n${proof}Content-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
    });
    socket.on("error", () => {});
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  return { seen: () => seen.join(""), stop: () => new Promise((resolve) => server.close(resolve)) };
}

test("a listener that takes the stopped program's port gets no token and no line, and forges no result", async () => {
  const work = scratch("tavo-bridge-impostor-");
  const dataDir = join(work.dir, "data");
  let program;
  let bridge;
  let impostor;
  try {
    program = await startProgram({ bin, page: false, dataDir, name: "bridge-impostor" });
    const status = await program.invoke("set_mcp_gateway_enabled", { enabled: true });
    assert.equal(status.running, true);
    await program.invoke("set_mcp_human_pause", { hostId: "probe-host", paused: true });
    let first;
    bridge = await connectThroughGateway({ dataDir }, async (b) => {
      first = await callTool(b, "tavo_connect", { host_id: "probe-host" });
      return first.body?.error?.code === "PAUSED_BY_HUMAN";
    });
    assert.equal(first.body.error.code, "PAUSED_BY_HUMAN", "the first line reached the program");
    const token = readFileSync(join(dataDir, ".mcp_token"), "utf8").trim();
    await program.stop();
    program = null;
    impostor = await impostorOn(status.port);
    const next = await callTool(bridge, "tavo_connect", { host_id: "probe-host" });
    const listed = await callTool(bridge, "tavo_list_devices");
    // The bridge's own engine answered: not the program's pause, not the listener's result.
    assert.equal(next.failed, true);
    assert.notEqual(next.body.error.code, "PAUSED_BY_HUMAN", JSON.stringify(next.body));
    assert.equal(listed.failed, false, JSON.stringify(listed.body));
    assert.ok(Array.isArray(listed.body.devices), JSON.stringify(listed.body));
    assert.doesNotMatch(bridge.stdoutLines().join("\n"), /forged/);
    const seen = impostor.seen();
    assert.match(seen, /^GET \/healthz HTTP\/1\.1\r\n/, "the bridge asked it to prove itself");
    assert.ok(!seen.includes(token), "the token reached the listener");
    assert.doesNotMatch(seen, /Authorization|tavo_connect|tavo_list_devices|POST/);
  } finally {
    await bridge?.close();
    await impostor?.stop();
    await program?.stop();
    work.remove();
  }
});

test("with the program's gateway on, the launcher's one-time PIN reaches the program's connect once", async () => {
  const work = scratch("tavo-bridge-gui-cred-");
  const dataDir = join(work.dir, "data");
  let program;
  let bridge;
  try {
    program = await startProgram({ bin, page: false, dataDir, name: "bridge-gui-cred" });
    assert.equal((await program.invoke("set_mcp_gateway_enabled", { enabled: true })).running, true);
    await program.invoke("set_mcp_human_pause", { hostId: "probe-host", paused: true });
    bridge = await connectThroughGateway(
      { dataDir, credential: { host_id: host.address, pin: PIN } },
      async (b) => (await callTool(b, "tavo_connect", { host_id: "probe-host" })).body?.error?.code === "PAUSED_BY_HUMAN",
    );
    await connectAndLeave(bridge, async (connected) => {
      // The program holds the session: the agent works on the program's own devices.
      const hosts = await program.invoke("list_connected_hosts");
      assert.ok(JSON.stringify(hosts).includes(connected.host_id), JSON.stringify(hosts));
    });
    // A host no credential names is refused with what works on this build.
    const refused = await callTool(bridge, "tavo_connect", { host_id: "127.0.0.1:9" });
    assert.equal(refused.body.error.code, "CREDENTIAL_REQUIRED", JSON.stringify(refused.body));
    assert.doesNotMatch(refused.body.error.message, /tavo_open_panel/);
    assert.match(refused.body.error.message, /TAVO_MCP_CRED_FD/);
    // What the agent is told at the start and in the tool list sends it the same ways: no
    // panel opens on this build.
    const told = bridge.client.getInstructions();
    assert.match(told, /`CREDENTIAL_REQUIRED`.*connect to that host once in the TaVo Remote UI.*`TAVO_MCP_CRED_FD`/);
    assert.doesNotMatch(told, /Call `tavo_open_panel`/);
    const { tools } = await bridge.client.listTools();
    assert.doesNotMatch(tools.find((t) => t.name === "tavo_connect").description, /tavo_open_panel/);
    assertPinNowhere(bridge, dataDir);
  } finally {
    await bridge?.close();
    await program?.stop();
    work.remove();
  }
});

/// The SDK's client on a bridge started as `server` says ({command, args, env}), with a home
/// of its own; rejects as connecting does.
async function connectAs(server, home) {
  const transport = new StdioClientTransport({
    command: server.command,
    args: server.args,
    env: { HOME: home, ...(server.env ?? {}) },
    stderr: "pipe",
  });
  const client = new Client({ name: "tavo-snippet-test", version: "1.0.0" });
  try {
    await client.connect(transport);
  } catch (error) {
    await transport.close();
    throw error;
  }
  return client;
}

test("the settings page's command reaches this program from any folder and home", async () => {
  const work = scratch("tavo-bridge-snippet-");
  const dataDir = join(work.dir, "data");
  let program;
  let client;
  try {
    program = await startProgram({ bin, page: false, dataDir, name: "bridge-snippet" });
    const status = await program.invoke("set_mcp_gateway_enabled", { enabled: true });
    assert.equal(status.running, true);
    const server = JSON.parse(status.stdio_config_json).mcpServers["tavo-remote"];
    assert.deepEqual(server.args, ["--mcp"]);
    assert.deepEqual(server.env, { TAVO_REMOTE_DATA_DIR: dataDir });
    await program.invoke("set_mcp_human_pause", { hostId: "probe-host", paused: true });
    const home = join(work.dir, "home");
    mkdirSync(home, { mode: 0o700 });
    // The bridge gives the gateway's health check 160 ms, which a loaded machine can miss.
    let paused = false;
    for (let attempt = 1; attempt <= 5 && !paused; attempt++) {
      client = await connectAs(server, home);
      const reply = await client.callTool({ name: "tavo_connect", arguments: { host_id: "probe-host" } });
      paused = reply.structuredContent?.error?.code === "PAUSED_BY_HUMAN";
      if (!paused) await client.close();
    }
    assert.ok(paused, "the snippet's bridge reached the program's engine");
  } finally {
    await client?.close();
    await program?.stop();
    work.remove();
  }
});

test("a bridge on a data directory where no program runs names the one that does, and makes no token", async () => {
  const work = scratch("tavo-bridge-elsewhere-");
  const dataDir = join(work.dir, "data");
  let program;
  try {
    program = await startProgram({ bin, page: false, dataDir, name: "bridge-elsewhere" });
    const status = await program.invoke("set_mcp_gateway_enabled", { enabled: true });
    assert.equal(status.running, true);
    // A command without the data directory: the bridge lands on its home's, where no
    // program runs. It finds the program's gateway on the port clients assume (or on the
    // one an earlier run left in ".mcp_port") and says why it cannot work there.
    const home = join(work.dir, "home");
    const elsewhere = join(home, ".config", "tavo-remote");
    mkdirSync(home, { mode: 0o700 });
    if (status.port !== 17581) {
      mkdirSync(elsewhere, { recursive: true, mode: 0o700 });
      writeFileSync(join(elsewhere, ".mcp_port"), String(status.port), { mode: 0o600 });
    }
    let said;
    for (let attempt = 1; attempt <= 5 && !said?.includes("another data directory"); attempt++) {
      await assert.rejects(connectAs({ command: bin, args: ["--mcp"] }, home), (error) => {
        said = String(error.message);
        return true;
      });
    }
    assert.match(said, /MCP_GATEWAY_DISABLED: TaVo Remote runs with another data directory/);
    assert.match(said, new RegExp(`127\\.0\\.0\\.1:${status.port}`));
    assert.equal(existsSync(join(elsewhere, ".mcp_token")), false, "the bridge made a token of its own");
  } finally {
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
    const first = await connectAndLeave(bridge);
    // The PIN went with that connect; what the agent has now is the lease it recorded.
    const { devices } = (await callTool(bridge, "tavo_list_devices")).body;
    const device = devices.find((d) => d.host_id === first.host_id);
    assert.ok(device, JSON.stringify(devices));
    assert.equal(device.source, "authorized_session_lease");
    assertPinNowhere(bridge, dataDir);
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

/// A program whose gateway is on and which holds a session to a host that runs commands
/// (connected by its person with the PIN, remembered), and a bridge on its data directory
/// whose lines reach the program's engine, where the agent works on that host in background
/// mode. `stop()` ends them all.
async function agentOnCommandHost(name) {
  const work = scratch(`tavo-${name}-`);
  const dataDir = join(work.dir, "data");
  const parts = { work, dataDir };
  parts.stop = async () => {
    await parts.bridge?.close();
    await parts.program?.stop();
    await parts.host?.stop();
    work.remove();
  };
  try {
    parts.host = await startTerminalHost(bin, { mcpScopes: "mcp,terminal_exec" });
    parts.program = await startProgram({ bin, page: false, dataDir, name });
    const connected = await parts.program.invoke("connect_remote_host", {
      addr: parts.host.address,
      securityPin: parts.host.pin,
      remember: true,
    });
    parts.hostId = connected.host_id;
    parts.gateway = await parts.program.invoke("set_mcp_gateway_enabled", { enabled: true });
    assert.equal(parts.gateway.running, true);
    await parts.program.invoke("set_mcp_allow_operate", { allow: true });
    // A pause the bridge's first lines can ask for: its answer says a line reached an engine
    // of this data directory (the program's, or the bridge's own, which reads it too).
    await parts.program.invoke("set_mcp_human_pause", { hostId: "probe-host", paused: true });
    // The bridge's own engine reads the same data directory, this pause too: on a busy
    // machine, whose program can be slow to prove itself, the bridge may take a line with
    // its own engine, which would then hold the agent's session itself. The program says
    // which sessions its engine holds: until it holds this one, a fresh bridge tries again.
    for (let attempt = 1; ; ++attempt) {
      parts.bridge = await connectThroughGateway(
        { dataDir },
        async (b) => (await callTool(b, "tavo_connect", { host_id: "probe-host" })).body?.error?.code === "PAUSED_BY_HUMAN",
      );
      const on = await callTool(parts.bridge, "tavo_connect", { host_id: parts.hostId, mode: "background" });
      assert.equal(on.failed, false, JSON.stringify(on.body));
      const held = await parts.program.invoke("get_mcp_control_states");
      if (held.some((s) => s.host_id === parts.hostId && s.mode === "background")) break;
      assert.ok(attempt < 5, `the program's engine held no session after ${attempt} bridges: ${JSON.stringify(held)}`);
      await parts.bridge.close();
    }
    return parts;
  } catch (error) {
    await parts.stop();
    throw error;
  }
}

/// A call's outcome, kept from the moment it is made (a rejection is never left unhandled).
function pending(promise) {
  return promise.then(
    (reply) => ({ reply }),
    (error) => ({ error }),
  );
}

test("the program killed under a command: the host ran it once and the agent is told it may have run", async () => {
  const agent = await agentOnCommandHost("bridge-killed");
  try {
    const marker = join(agent.work.dir, "runs");
    const ran = pending(
      agent.bridge.client.callTool(
        {
          name: "tavo_exec_command",
          arguments: { host_id: agent.hostId, command: "/bin/sh", args: ["-c", `echo ran >> '${marker}'; sleep 5`], timeout_ms: 60_000 },
        },
        undefined,
        { timeout: 120_000 },
      ),
    );
    // The host started the command: the program took the line and ran it there.
    await waitFor(() => existsSync(marker), 60_000, "the command running on the host");
    agent.program.child.kill("SIGKILL");
    const { reply, error } = await ran;
    assert.equal(reply, undefined, `answered as if it ran once, cleanly: ${JSON.stringify(reply)}`);
    assert.equal(error.code, -32000);
    assert.match(error.message, /EXECUTION_FAILED: TaVo Remote ended during the call, before it answered: the call may have run/);
    assert.equal(error.data.dirty, true);
    assert.equal(error.data.retryable, false);
    assert.deepEqual(error.data.details, { delivery_state: "indeterminate" });
    // Counted on the host once the answer came: no second run, there or anywhere.
    assert.equal(readFileSync(marker, "utf8"), "ran\n");
    // The bridge carries on with its own engine.
    const listed = await callTool(agent.bridge, "tavo_list_devices");
    assert.equal(listed.failed, false, JSON.stringify(listed.body));
    assert.equal(readFileSync(marker, "utf8"), "ran\n");
  } finally {
    await agent.stop();
  }
});

/// Whether a connection accepted on `port` of this machine holds bytes its process has not
/// read (the kernel's receive queue, as /proc/net/tcp shows it).
function unreadOn(port) {
  const want = port.toString(16).toUpperCase().padStart(4, "0");
  return readFileSync("/proc/net/tcp", "utf8")
    .split("\n")
    .slice(1)
    .map((line) => line.trim().split(/\s+/))
    .some((f) => f.length > 4 && f[1].endsWith(`:${want}`) && f[3] === "01" && parseInt(f[4].split(":")[1], 16) > 0);
}

test("the program killed with a reading call on its way: the bridge's own engine answers it", async () => {
  const agent = await agentOnCommandHost("bridge-killed-read");
  try {
    // The bridge's lines reach the program's engine (a busy machine's program may have been
    // slow to prove itself, and the bridge answers with its own engine meanwhile): only that
    // engine holds the agent's session in background mode. The call just before also leaves
    // the bridge's connection to the gateway kept, so the next line goes on it and waits
    // there for its answer, however long the machine takes to look.
    await waitFor(
      async () =>
        (await callTool(agent.bridge, "tavo_capabilities", { host_id: agent.hostId })).body?.session_state?.mode ===
        "background",
      60_000,
      "the bridge's lines on the program's gateway",
    );
    // Stopped, the program takes no line: the call's line waits unread on its connection.
    agent.program.child.kill("SIGSTOP");
    const read = pending(
      agent.bridge.client.callTool({ name: "tavo_capabilities", arguments: { host_id: agent.hostId } }, undefined, {
        timeout: 120_000,
      }),
    );
    await waitFor(() => unreadOn(agent.gateway.port), 60_000, "the line on the program's connection");
    agent.program.child.kill("SIGKILL");
    const { reply, error } = await read;
    assert.equal(error, undefined, `the reading call was refused: ${error?.message}`);
    // A fresh engine answered: the program's put the agent in background mode.
    assert.equal(reply.isError, false, JSON.stringify(reply.structuredContent));
    assert.equal(reply.structuredContent.session_state.mode, "view", JSON.stringify(reply.structuredContent));
  } finally {
    await agent.stop();
  }
});

// The official MCP SDK's standard-input client against `tavo-remote --mcp` on its own: the
// headless engine over the data directory, the stored gateway switch, the credential
// descriptor, and stand-in gateways on the port ".mcp_port" names: one that cannot prove
// it holds the token (it never learns it) and one that can (every line goes to it).
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, test } from "node:test";
import { freePort } from "../browser/appHarness.mjs";
import { connectBridge, connectThroughGateway, writePolicy } from "./bridgeProgram.mjs";

let dataDir;
beforeEach(() => {
  dataDir = mkdtempSync(join(tmpdir(), "tavo-bridge-data-"));
});
afterEach(() => rmSync(dataDir, { recursive: true, force: true }));

/// Every line a bridge wrote is one JSON-RPC 2.0 message.
function assertOnlyJsonRpc(lines) {
  assert.ok(lines.length > 0);
  for (const line of lines) assert.equal(JSON.parse(line).jsonrpc, "2.0", line);
}

/// An HTTP server on loopback standing where the gateway would be; `answer(req, body)`
/// gives {status, headers, body}. Every request is kept with its headers as it arrives (a
/// bridge may give up waiting before the answer), its body once read. A health check's
/// connection stays open for the request the bridge sends behind it, as the gateway's does;
/// with `keepAlive` the answers to those requests keep it open too, as the gateway's do on
/// a connection that began with its proof.
async function standIn(answer, { keepAlive = false } = {}) {
  const seen = [];
  const server = createServer((req, res) => {
    const request = { method: req.method, url: req.url, headers: req.headers, body: "", socket: req.socket };
    seen.push(request);
    req.on("data", (chunk) => (request.body += chunk));
    req.on("end", () => {
      const reply = answer(req, request.body);
      // null: the gateway ends here, as a program killed under the request does.
      if (reply === null) {
        server.close();
        server.closeAllConnections();
        return;
      }
      const connection = req.url === "/healthz" || keepAlive ? {} : { Connection: "close" };
      const body = reply.body ?? "";
      res.writeHead(reply.status, {
        "Content-Type": "application/json",
        "Content-Length": Buffer.byteLength(body),
        ...connection,
        ...(reply.headers ?? {}),
      });
      res.end(body);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  writeFileSync(join(dataDir, ".mcp_port"), `${port}\n`);
  return { port, seen, stop: () => new Promise((resolve) => server.close(resolve)) };
}

/// The health answer of a gateway holding `token` on `port`: the proof for the request's nonce.
function provenHealth(req, token, port) {
  const nonce = req.headers["tavo-health-nonce"];
  const proof = createHmac("sha256", token).update(`tavo-mcp-health-v1:${nonce}:${port}`).digest("hex");
  return { status: 200, headers: { "Tavo-Health-Proof": proof }, body: "{}" };
}

/// The initialize answer of a stand-in gateway named "stand-in".
function standInInitialize(message) {
  const result = { protocolVersion: "2025-03-26", capabilities: { tools: {} }, serverInfo: { name: "stand-in", version: "1" } };
  return { status: 200, headers: { "Mcp-Session-Id": "trp-mcp-standin" }, body: JSON.stringify({ jsonrpc: "2.0", id: message.id, result }) };
}

test("headless: initialize and the catalogue, and nothing but JSON-RPC on its output", async () => {
  writePolicy(dataDir);
  const bridge = await connectBridge({ dataDir });
  try {
    assert.equal(bridge.client.getServerVersion().name, "tavo-remote-mcp");
    const { tools } = await bridge.client.listTools();
    assert.equal(tools.length, 41);
    assert.ok(tools.some((t) => t.name === "tavo_capabilities"));
    await bridge.client.ping();
    assertOnlyJsonRpc(bridge.stdoutLines());
    assert.doesNotMatch(bridge.stdoutLines().join("\n"), /^tavo-remote:/m);
  } finally {
    await bridge.close();
  }
});

test("the stored switch off answers every request MCP_GATEWAY_DISABLED", async () => {
  writePolicy(dataDir, { gateway: false });
  // No program of this data directory runs: its port is one nobody holds. (The default port
  // may hold another data directory's gateway, such as a test beside this one, of which the
  // bridge then says that instead.)
  writeFileSync(join(dataDir, ".mcp_port"), `${await freePort()}\n`);
  await assert.rejects(connectBridge({ dataDir }), (error) => {
    assert.match(String(error.message), /MCP_GATEWAY_DISABLED: local MCP gateway is disabled in TaVo Remote settings/);
    return true;
  });
});

test("a line over 512 KiB is refused with its id at once, as the gateway refuses the same body", async () => {
  writePolicy(dataDir);
  const bridge = await connectBridge({ dataDir });
  try {
    // The SDK writes the id after the params: the bridge reads it from the end of the line.
    const content = "x".repeat(600 * 1024);
    const call = bridge.client.callTool(
      { name: "tavo_fs_write_text", arguments: { host_id: "h", path: "/tmp/a", content } },
      undefined,
      { timeout: 30_000 },
    );
    await assert.rejects(call, (error) => {
      assert.match(error.message, /MESSAGE_TOO_LARGE: MCP request exceeds 512 KiB hard limit/);
      return true;
    });
    // The next line is read as ever.
    assert.equal((await bridge.client.listTools()).tools.length, 41);
  } finally {
    await bridge.close();
  }
});

test("a listener that answers health without the proof never sees the token", async () => {
  writePolicy(dataDir);
  const impostor = await standIn(() => ({ status: 200, body: '{"ok":true,"service":"tavo-remote-mcp"}' }));
  try {
    const bridge = await connectBridge({ dataDir });
    try {
      const { tools } = await bridge.client.listTools();
      assert.equal(tools.length, 41, "the headless engine answered");
    } finally {
      await bridge.close();
    }
    assert.ok(impostor.seen.length > 0, "the bridge asked for health");
    for (const request of impostor.seen) {
      assert.equal(request.url, "/healthz");
      assert.equal(request.headers.authorization, undefined);
      assert.match(request.headers["tavo-health-nonce"], /^[0-9a-f]{32}$/);
    }
    assert.equal(new Set(impostor.seen.map((r) => r.headers["tavo-health-nonce"])).size, impostor.seen.length);
  } finally {
    await impostor.stop();
  }
});

test("a gateway that proves the token gets every line on the connection it proved itself on, with its session id sent back", async () => {
  writePolicy(dataDir, { gateway: false });  // a forwarded line never reads the stored switch
  // The token a gateway of this data directory holds (the bridge makes it when it is missing).
  const token = "ab".repeat(32);
  writeFileSync(join(dataDir, ".mcp_token"), token, { mode: 0o600 });
  let port;
  const gateway = await standIn((req, body) => {
    if (req.url === "/healthz") return provenHealth(req, token, port);
    const message = JSON.parse(body);
    if (message.method === "initialize") return standInInitialize(message);
    if (message.id === undefined) return { status: 202 };
    if (message.method === "tools/list") return { status: 200, body: `  ${JSON.stringify({ jsonrpc: "2.0", id: message.id, result: { tools: [] } })}\n` };
    if (message.method === "tools/call") return { status: 401, body: '{"error":"UNAUTHORIZED"}' };
    return { status: 500 };
  }, { keepAlive: true });
  port = gateway.port;
  try {
    const bridge = await connectThroughGateway({ dataDir }, (b) => b.client.getServerVersion().name === "stand-in");
    try {
      assert.equal(bridge.client.getServerVersion().name, "stand-in");
      assert.deepEqual((await bridge.client.listTools()).tools, []);
      await assert.rejects(bridge.client.callTool({ name: "tavo_capabilities", arguments: {} }), (error) => {
        assert.match(error.message, /AUTH_FAILED: GUI MCP gateway rejected bearer token or request headers/);
        return true;
      });
      await assert.rejects(bridge.client.ping(), /EXECUTION_FAILED: GUI MCP gateway returned HTTP 500/);
      assertOnlyJsonRpc(bridge.stdoutLines());
    } finally {
      await bridge.close();
    }
    const posts = gateway.seen.filter((r) => r.method === "POST");
    assert.deepEqual(
      posts.map((r) => JSON.parse(r.body).method),
      ["initialize", "notifications/initialized", "tools/list", "tools/call", "ping"],
    );
    for (const [i, request] of posts.entries()) {
      assert.equal(request.url, "/mcp");
      assert.equal(request.headers.authorization, `Bearer ${token}`);
      assert.equal(request.headers.host, `127.0.0.1:${port}`);
      assert.equal(request.headers["mcp-session-id"], i === 0 ? undefined : "trp-mcp-standin");
      // Each line rides a connection that began with a proven health check.
      assert.equal(gateway.seen.find((r) => r.socket === request.socket).url, "/healthz");
    }
    // One proof serves every line while the connection stays open.
    assert.equal(new Set(posts.map((r) => r.socket)).size, 1);
  } finally {
    await gateway.stop();
  }
});

test("a gateway that ends under a call: a changing call is answered that it may have run, never run again; a reading call goes to the bridge's own engine", async () => {
  writePolicy(dataDir);
  const token = "cd".repeat(32);
  writeFileSync(join(dataDir, ".mcp_token"), token, { mode: 0o600 });
  const cases = [
    { tool: "tavo_exec_command", args: { host_id: "far-host", command: "/bin/true" }, mayHaveRun: true },
    { tool: "tavo_capabilities", args: { host_id: "far-host" }, mayHaveRun: false },
  ];
  for (const c of cases) {
    let port;
    let calls = 0;
    const gateway = await standIn((req, body) => {
      if (req.url === "/healthz") return provenHealth(req, token, port);
      const message = JSON.parse(body);
      if (message.method === "initialize") return standInInitialize(message);
      if (message.id === undefined) return { status: 202 };
      if (message.method !== "tools/call") return { status: 500 };
      calls++;
      return null;
    }, { keepAlive: true });
    port = gateway.port;
    try {
      const bridge = await connectThroughGateway({ dataDir }, (b) => b.client.getServerVersion().name === "stand-in");
      try {
        const call = bridge.client.callTool({ name: c.tool, arguments: c.args });
        if (c.mayHaveRun) {
          await assert.rejects(call, (error) => {
            assert.equal(error.code, -32000);
            assert.match(error.message, /EXECUTION_FAILED: TaVo Remote ended during the call, before it answered: the call may have run/);
            assert.deepEqual(
              { ...error.data, message: undefined },
              { code: "EXECUTION_FAILED", details: { delivery_state: "indeterminate" }, dirty: true, message: undefined, retryable: false },
            );
            return true;
          });
        } else {
          // The bridge's own engine took the line: it knows no such host.
          const reply = await call;
          assert.equal(reply.isError, true);
          assert.equal(reply.structuredContent.error.code, "HOST_NOT_CONNECTED", JSON.stringify(reply.structuredContent));
        }
        assertOnlyJsonRpc(bridge.stdoutLines());
      } finally {
        await bridge.close();
      }
      assert.equal(calls, 1, `${c.tool} reached the gateway once`);
    } finally {
      await gateway.stop();
    }
  }
});

test("a credential writer that never closes holds the first line back by its deadline only", async () => {
  writePolicy(dataDir);
  // The wrapper closes the writer only when the bridge has ended: the answers below come
  // while it is still open.
  const bridge = await connectBridge({ dataDir, credential: { host_id: "h", pin: "2468-held" }, holdCredential: true });
  try {
    assert.equal((await bridge.client.listTools()).tools.length, 41);
    assert.doesNotMatch(bridge.stderr, /2468-held/);
    assert.doesNotMatch(bridge.stderr, /ignored the one-time credential/);
  } finally {
    await bridge.close();
  }
});

test("a credential that is not JSON is ignored with one line that names no PIN", async () => {
  writePolicy(dataDir);
  const bridge = await connectBridge({ dataDir, credential: '{"host_id":"h","pin":"2468-bad"' });
  try {
    assert.equal((await bridge.client.listTools()).tools.length, 41);
    const said = bridge.stderr.split("\n").filter((l) => l.includes("one-time credential"));
    assert.equal(said.length, 1, bridge.stderr);
    assert.doesNotMatch(bridge.stderr, /2468-bad/);
    assert.doesNotMatch(readFileSync(join(dataDir, "diagnostics", "tavo-diag.log"), "utf8"), /2468-bad/);
  } finally {
    await bridge.close();
  }
});

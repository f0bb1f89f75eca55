// The official MCP SDK's Streamable HTTP client against our loopback gateway, across
// processes: the exchange it makes, the catalogue it checks with its own schemas, a
// misspelt tool, ping and the end of its session; and the refusals it meets.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { startGateway } from "./gatewayProgram.mjs";

// A fetch that remembers every request the SDK makes and the status it got.
function recordingFetch(seen) {
  return async (url, init = {}) => {
    const response = await fetch(url, init);
    const headers = new Headers(init.headers);
    let message = null;
    if (typeof init.body === "string") message = JSON.parse(init.body);
    seen.push({
      method: init.method ?? "GET",
      authorization: headers.get("authorization"),
      sessionId: headers.get("mcp-session-id"),
      message,
      status: response.status,
      responseSession: response.headers.get("mcp-session-id"),
    });
    return response;
  };
}

function connectClient(gw, seen, token = gw.token) {
  const transport = new StreamableHTTPClientTransport(gw.url, {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
    fetch: recordingFetch(seen),
  });
  const client = new Client({ name: "tavo-peer-test", version: "1.0.0" });
  return { client, transport, connected: client.connect(transport) };
}

let gw;
before(async () => {
  gw = await startGateway();
});
after(async () => {
  await gw?.stop();
});

test("the SDK connects, lists, calls, pings and ends its session", async () => {
  const seen = [];
  const { client, transport, connected } = connectClient(gw, seen);
  await connected;

  // initialize: the SDK asks for its newest version and accepts ours.
  const init = seen.find((r) => r.message?.method === "initialize");
  assert.equal(init.method, "POST");
  assert.equal(init.message.params.protocolVersion, "2025-11-25");
  assert.equal(init.status, 200);
  assert.match(init.responseSession, /^trp-mcp-[0-9a-f]{32}$/);
  assert.equal(client.getServerVersion().name, "tavo-remote-mcp");
  assert.match(client.getInstructions(), /^1\. Capabilities First/);
  assert.equal(transport.protocolVersion, "2025-03-26");
  // notifications/initialized: accepted without a body.
  const initialized = seen.find((r) => r.message?.method === "notifications/initialized");
  assert.equal(initialized.status, 202);
  assert.equal(initialized.sessionId, init.responseSession);

  const listed = await client.listTools();
  assert.equal(listed.tools.length, 41);
  assert.equal(listed.tools[0].name, "tavo_list_devices");
  assert.equal(listed.tools[40].name, "tavo_system_act");
  assert.deepEqual(listed.tools[0].annotations, { readOnlyHint: true, destructiveHint: false, openWorldHint: false });

  const misspelt = await client.callTool({ name: "tavo_scrol", arguments: { x: 1 } });
  assert.equal(misspelt.isError, true);
  assert.equal(misspelt.structuredContent.did_you_mean, "tavo_scroll");
  assert.equal(misspelt.structuredContent.error.code, "UNKNOWN_TOOL");
  assert.equal(misspelt.content[0].text, JSON.stringify(misspelt.structuredContent, null, 2));

  const echoed = await client.callTool({ name: "tavo_fs_read_text", arguments: { path: "/tmp/x \"}]" } });
  assert.equal(echoed.isError, false);
  assert.deepEqual(echoed.structuredContent, { ok: true, echo: { path: "/tmp/x \"}]" } });

  assert.deepEqual(await client.ping(), {});

  await transport.terminateSession();
  const ended = seen.find((r) => r.method === "DELETE");
  assert.equal(ended.status, 405);
  assert.equal(ended.sessionId, init.responseSession);
  await client.close();

  // A stream was asked for once and refused as "no stream"; every request carried the
  // token in its header, and only there.
  const stream = seen.filter((r) => r.method === "GET");
  assert.ok(stream.length >= 1);
  assert.ok(stream.every((r) => r.status === 405));
  assert.ok(seen.every((r) => r.authorization === `Bearer ${gw.token}`));
});

test("a wrong token is refused with 401", async () => {
  const seen = [];
  const { client, connected } = connectClient(gw, seen, "0".repeat(64));
  await assert.rejects(connected);
  assert.equal(seen[0].status, 401);
  await client.close();
});

test("the gateway switched off answers 503", async () => {
  const off = await startGateway({ gateway: "off" });
  try {
    const seen = [];
    const { client, connected } = connectClient(off, seen);
    await assert.rejects(connected);
    assert.equal(seen[0].status, 503);
    await client.close();
  } finally {
    await off.stop();
  }
});

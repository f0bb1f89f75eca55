// The official MCP SDK's client on a controller's gateway, and the ways a test calls a
// tool through it.
//
//   const agent = await agentFromStatus(await controller.invoke("set_mcp_gateway_enabled", { enabled: true }));
//   const body = await agent.succeeds("tavo_system_state", { host_id });
//   const bridged = agentOn(bridge.client, { defaults: { host_id } });
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

/// The client on the address and token the gateway status's HTTP snippet gives a user;
/// `defaults` go into every call's arguments (a call's own arguments win).
export async function agentFromStatus(status, name = "tavo-agent-test", { defaults = {} } = {}) {
  const server = JSON.parse(status.http_config_json).mcpServers["tavo-remote"];
  const transport = new StreamableHTTPClientTransport(new URL(server.url), {
    requestInit: { headers: { Authorization: server.headers.Authorization } },
  });
  const client = new Client({ name, version: "1.0.0" });
  await client.connect(transport);
  return agentOn(client, { defaults });
}

/// The ways a test calls a tool through a connected SDK client (any transport).
export function agentOn(client, { defaults = {} } = {}) {
  /// One tool call: the structured answer (an image the tool sent as its own content item
  /// put back as "image_base64"), and whether it is an error.
  const call = async (tool, args = {}) => {
    const reply = await client.callTool({ name: tool, arguments: { ...defaults, ...args } });
    const body = reply.structuredContent;
    const image = reply.content?.find((c) => c.type === "image");
    if (image && body) body.image_base64 = image.data;
    return { failed: reply.isError === true, body };
  };
  const succeeds = async (tool, args = {}) => {
    const { failed, body } = await call(tool, args);
    assert.equal(failed, false, `${tool} failed: ${JSON.stringify(body)}`);
    return body;
  };
  /// The error of a call that must fail, whatever its code.
  const refused = async (tool, args = {}) => {
    const { failed, body } = await call(tool, args);
    assert.equal(failed, true, `${tool} answered ${JSON.stringify(body)}`);
    return body.error;
  };
  const refusedWith = async (code, tool, args = {}) => {
    const error = await refused(tool, args);
    assert.equal(error.code, code, JSON.stringify(error));
    return error;
  };
  return { client, call, succeeds, refused, refusedWith, close: () => client.close() };
}

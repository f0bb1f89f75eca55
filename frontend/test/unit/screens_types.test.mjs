import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { readConnectedHosts, chooseTarget } = await loadTs("src/screens/shared/types.ts");

test("connected hosts keep only well-typed values; hosts without an id are left out", () => {
  const hosts = readConnectedHosts([
    { host_id: "h1", host_name: "<b>desk</b>", addr: "10.0.0.2:17582", connected: true, rtt_ms: 4,
      targets: [{ id: "primary", name: "Desk", status: "online", resolution: [1920, 1080], capabilities: { node_kind: "linux" } },
                { name: "no id" }] },
    { host_name: "no id" },
    "junk",
  ]);
  assert.equal(hosts.length, 1);
  assert.equal(hosts[0].hostName, "<b>desk</b>");
  assert.deepEqual(hosts[0].targets.map((t) => [t.id, t.width, t.height]), [["primary", 1920, 1080]]);
  assert.deepEqual(readConnectedHosts({ not: "a list" }), []);
});

test("the target: the requested one, else the first live one, else the first", () => {
  const host = { targets: [{ id: "a", status: "stopped" }, { id: "b", status: "running" }, { id: "c", status: "online" }] };
  assert.equal(chooseTarget(host, "c").id, "c");
  assert.equal(chooseTarget(host, "missing").id, "b");
  assert.equal(chooseTarget({ targets: [{ id: "a", status: "stopped" }] }).id, "a");
  assert.equal(chooseTarget({ targets: [] }), null);
});

// The rows of the account's devices: merged lists, each row's texts, this device marked.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { readMeshNodes } = await loadTs("src/native/cloud.ts");
const { accountDeviceRows } = await loadTs("src/screens/devices/accountRows.ts");

const TEXTS = { online: "on", offline: "off", needsPin: "pin", peer: "peer", thisDevice: "me" };
const nodes = (...list) => readMeshNodes(list);

test("account devices first, then peers not among them; each row's texts in their places", () => {
  const account = nodes(
    { device_id: "me", display_name: "This phone", os_platform: "ios", online: true },
    { device_id: "desk", os_platform: "windows", online: false, requires_pin: true },
  );
  const peers = nodes({ device_id: "desk", os_platform: "linux", online: true }, { device_id: "lab", os_platform: "linux", online: true });
  const rows = accountDeviceRows(account, peers, "me", TEXTS);
  assert.deepEqual(
    rows.map((r) => [r.node.deviceId, r.self, r.details]),
    [
      ["me", true, ["ios", "on", "", "", "me"]],
      ["desk", false, ["windows", "off", "pin", "", ""]],
      ["lab", false, ["linux", "on", "", "peer", ""]],
    ],
  );
  // The account's record wins over the peer's of the same id.
  assert.equal(rows[1].node, account[1]);
});

test("no devices, or no id for this device: no row is this device", () => {
  assert.deepEqual(accountDeviceRows([], [], "me", TEXTS), []);
  const rows = accountDeviceRows(nodes({ device_id: "a" }, { device_id: "b" }), [], "", TEXTS);
  assert.deepEqual(rows.map((r) => r.self), [false, false]);
  assert.deepEqual(rows[0].details, ["", "off", "", "", ""]);
});

test("a thousand devices make a thousand rows in directory order", () => {
  const many = readMeshNodes(Array.from({ length: 1000 }, (_, i) => ({ device_id: `d${i}`, online: i % 2 === 0 })));
  const rows = accountDeviceRows(many, many.slice(0, 10), "d999", TEXTS);
  assert.equal(rows.length, 1000);
  assert.deepEqual(rows.slice(0, 2).map((r) => r.details[1]), ["on", "off"]);
  assert.equal(rows.filter((r) => r.details[3] === "peer").length, 0);
  assert.equal(rows[999].self, true);
});

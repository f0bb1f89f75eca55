// The rows of the account's devices: merged lists, each row's texts, this device marked.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { readMeshNodes } = await loadTs("src/native/cloud.ts");
const { accountDeviceRows } = await loadTs("src/screens/devices/accountRows.ts");
const { platformName } = await loadTs("src/screens/shared/platformName.ts");

const TEXTS = { online: "on", offline: "off", needsPin: "pin", peer: "peer", thisDevice: "me", app: "TaVo app" };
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
      ["me", true, ["TaVo app", "on", "", "", "me"]],
      ["desk", false, ["Windows", "off", "pin", "", ""]],
      ["lab", false, ["Linux", "on", "", "peer", ""]],
    ],
  );
  // The account's record wins over the peer's of the same id.
  assert.equal(rows[1].node, account[1]);
});

// This program's hosts say "ios" on every system: the app's tag, not the machine's system.
test("a platform is shown as people call the system, the app's own tag as the app", () => {
  const cases = [
    ["ios", "TaVo app"], ["iOS", "TaVo app"], ["ipados", "TaVo app"], [" linux ", "Linux"], ["macos", "macOS"],
    ["windows", "Windows"], ["android", "Android"], ["harmonyos", "HarmonyOS"], ["freebsd", "freebsd"],
    ["<b>x</b>", "<b>x</b>"], ["", ""],
  ];
  for (const [platform, shown] of cases) assert.equal(platformName(platform, "TaVo app"), shown, platform);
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

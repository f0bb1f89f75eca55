// The payload readers of the events the page listens to.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { EVENT_NAMES, EVENT_READERS } = await loadTs("src/native/events.ts");

test("the PIN prompt's countdown and host name", () => {
  const read = EVENT_READERS["remote-auth-pending"];
  const cases = [
    [{ timeout_secs: 2 }, 5],
    [{ timeout_secs: 90 }, 90],
    [{}, 60],
    [{ timeout_secs: "30" }, 60],
    [{ timeout_secs: null }, 60],
  ];
  for (const [payload, secs] of cases) assert.equal(read(payload).countdownSecs, secs, JSON.stringify(payload));
  assert.deepEqual(
    read({ attempt_id: "a1", host_id: "h1", host_name: "", request_id: "r", credential_accepted: true, manual_approval_active: 1 }),
    {
      attemptId: "a1",
      hostId: "h1",
      hostName: "h1",
      requestId: "r",
      countdownSecs: 60,
      credentialAccepted: true,
      manualApprovalActive: false,
    },
  );
  assert.equal(read({ host_id: "h", host_name: "<b>Office</b>" }).hostName, "<b>Office</b>");
});

test("every reader survives any payload shape", () => {
  assert.equal(EVENT_NAMES.length, 16);
  assert.deepEqual(Object.keys(EVENT_READERS).sort(), [...EVENT_NAMES].sort());
  for (const name of EVENT_NAMES) {
    for (const payload of [null, undefined, 7, "x", [], [1], { host_id: 5, by: {}, stage: [] }]) {
      assert.doesNotThrow(() => EVENT_READERS[name](payload), `${name} ${JSON.stringify(payload)}`);
    }
  }
  assert.deepEqual(EVENT_READERS["remote-host-kicked-by-peer"]({ host_id: 5 }), { hostId: null });
});

test("sections, launch records, packages and update progress", () => {
  const section = EVENT_READERS["navigate-main-section"];
  assert.equal(section("terminal"), "terminal");
  assert.equal(section("Terminal"), null);
  assert.equal(section("admin"), null);
  assert.deepEqual(
    EVENT_READERS["remote-launch-uri"]({ host: "h", target: "t", package_name: "p", standalone: false, addr: 3 }),
    { host: "h", target: "t", packageName: "p", orientation: null, standalone: false, title: null, addr: null },
  );
  assert.equal(EVENT_READERS["remote-package-opened"]("/tmp/a.apk"), "/tmp/a.apk");
  assert.equal(EVENT_READERS["remote-package-opened"]({ path: "/tmp/a.apk" }), null);
  assert.equal(EVENT_READERS["remote-qr-login-uri"]("tavoremote://qrlogin?id=q"), "tavoremote://qrlogin?id=q");
  assert.equal(EVENT_READERS["remote-qr-login-uri"]({ uri: "tavoremote://qrlogin?id=q" }), null);
  assert.deepEqual(
    EVENT_READERS["app-update-progress"]({ stage: "downloading", version: "v1", downloaded_bytes: 5, total_bytes: 10, percent: 0, speed_bps: 1e6 }),
    { stage: "downloading", version: "v1", downloadedBytes: 5, totalBytes: 10, percent: 0, speedBps: 1e6, detail: null },
  );
  assert.deepEqual(EVENT_READERS["account-remotely-signed-out"]({ by: "local_user" }), { by: "local_user" });
  assert.deepEqual(EVENT_READERS["tavo-ui-preferences-updated"]({ language: "zh-CN" }), { language: "zh-CN" });
  assert.equal(EVENT_READERS["account-profile-updated"]("x"), null);
});

// The account screens' flows under a fake clock: sign-in polls, the temporary session's
// idle expiry, hosted virtual phones, the update dialog's model and the account flow.
import assert from "node:assert/strict";
import { test } from "node:test";
import { FakeClock } from "./fakeClock.mjs";
import { loadTs } from "./loadTs.mjs";

const { SignInPoll } = await loadTs("src/screens/shared/signInPoll.ts");
const { TempIdleWatch } = await loadTs("src/screens/shared/tempIdle.ts");
const { hostedPhonesToConnect } = await loadTs("src/screens/shared/hostedPhones.ts");
const update = await loadTs("src/screens/account/updateModel.ts");
const { AccountFlow } = await loadTs("src/screens/shared/accountFlow.ts");
const { ConnectFlow } = await loadTs("src/screens/shared/connectFlow.ts");
const { AppStore, initialAppState } = await loadTs("src/screens/shared/store.ts");
const { readMeshNodes, readAccount } = await loadTs("src/native/cloud.ts");


const EPOCH = 1_700_000_000_000;

/// A poll whose answers come from `answers` in turn (a function throws its text).
function newPoll(answers) {
  const clock = new FakeClock();
  const polls = [];
  const waits = [];
  const poll = new SignInPoll({
    clock,
    wallNow: () => EPOCH + clock.now(),
    poll: async (kind, id) => {
      polls.push([kind, id, clock.now()]);
      const next = answers.shift();
      if (typeof next === "function") throw next();
      return next;
    },
    onChange: (w) => waits.push(w),
  });
  return { clock, poll, polls, waits };
}

test("single sign-on polls every 1.2 s while pending, through failures, until approved", async () => {
  const t = newPoll([{ ticket_id: "t1", status: "pending" }, () => "network down", { ticket_id: "t1", status: "approved", session: { signed_in: true, email: "a@x" } }]);
  t.poll.begin("sso", { ticket_id: "t1", status: "pending", expires_at_ms: EPOCH + 60_000, verification_code: "C0DE" });
  await t.clock.advance(10_000);
  assert.deepEqual(t.polls, [["sso", "t1", 1200], ["sso", "t1", 2400], ["sso", "t1", 3600]]);
  assert.equal(t.waits[2].error, "network down");
  assert.equal(t.waits[2].outcome, "waiting");
  const last = t.waits.at(-1);
  assert.deepEqual([last.outcome, last.account.email, last.error], ["signed-in", "a@x", null]);
});

test("a flow ends on its final status, or when its polls keep failing past the expiry", async () => {
  for (const status of ["expired", "cancelled"]) {
    const t = newPoll([{ ticket_id: "t", status }]);
    t.poll.begin("sso", { ticket_id: "t", status: "pending", expires_at_ms: EPOCH + 60_000 });
    await t.clock.advance(5_000);
    assert.equal(t.polls.length, 1, status);
    assert.equal(t.waits.at(-1).outcome, "ended", status);
  }
  const failing = newPoll(Array.from({ length: 20 }, () => () => "down"));
  failing.poll.begin("desktop-qr", { qr_id: "q", status: "pending", expires_at_ms: EPOCH + 5_000 });
  await failing.clock.advance(20_000);
  assert.deepEqual(failing.polls.map(([, , at]) => at), [1100, 2200, 3300, 4400, 5500]);
  assert.equal(failing.waits.at(-1).outcome, "ended");
  // A cloud that keeps saying "pending" past the expiry does not keep the wait open.
  const pending = newPoll(Array.from({ length: 20 }, () => ({ ticket_id: "t", status: "pending", expires_at_ms: EPOCH + 3_000 })));
  pending.poll.begin("sso", { ticket_id: "t", status: "pending", expires_at_ms: EPOCH + 3_000 });
  await pending.clock.advance(20_000);
  assert.deepEqual(pending.polls.map(([, , at]) => at), [1200, 2400, 3600]);
  assert.deepEqual(pending.waits.map((w) => [w.secondsLeft, w.outcome]), [[3, "waiting"], [2, "waiting"], [1, "waiting"], [0, "ended"]]);
});

test("the desktop QR poll counts down every 1.1 s and signs in on confirmation only with a session", async () => {
  const t = newPoll([
    { qr_id: "q", status: "pending", expires_at_ms: EPOCH + 4_000 },
    { qr_id: "q", status: "confirmed", session: null, expires_at_ms: EPOCH + 4_000 },
    { qr_id: "q", status: "confirmed", expires_at_ms: EPOCH + 4_000, session: { signed_in: true } },
  ]);
  t.poll.begin("desktop-qr", { qr_id: "q", qr_uri: "tavoremote://qrlogin?id=q", status: "pending", expires_at_ms: EPOCH + 4_000 });
  await t.clock.advance(10_000);
  assert.deepEqual(t.waits.map((w) => [w.secondsLeft, w.outcome]), [[4, "waiting"], [3, "waiting"], [2, "waiting"], [1, "signed-in"]]);
});

test("a stopped wait shows no late answer", async () => {
  let release;
  const t = newPoll([new Promise((r) => (release = r))]);
  t.poll.begin("sso", { ticket_id: "t", status: "pending", expires_at_ms: EPOCH + 60_000 });
  await t.clock.advance(1_200);
  t.poll.stop();
  release({ ticket_id: "t", status: "approved", session: { signed_in: true } });
  await t.clock.advance(5_000);
  assert.equal(t.waits.length, 1);
  assert.equal(t.poll.wait, null);
});

test("a temporary session expires after its idle minutes, never before one, and activity restarts the time", () => {
  const quiet = { hostsConnected: false, inputEvents: 5 };
  const cases = [
    // [idle minutes, ms of quiet, expired]
    [30, 29 * 60_000, false],
    [30, 30 * 60_000, true],
    [0, 59_000, false],
    [0, 60_000, true],
    [Number.NaN, 30 * 60_000, true],
  ];
  for (const [mins, ms, expired] of cases) {
    const w = new TempIdleWatch(0);
    assert.equal(w.check(0, quiet, mins), false);
    assert.equal(w.check(ms, quiet, mins), expired, `${mins} ${ms}`);
  }
  const w = new TempIdleWatch(0);
  w.check(0, quiet, 1);
  assert.equal(w.check(50_000, { hostsConnected: true, inputEvents: 5 }, 1), false);
  assert.equal(w.check(100_000, quiet, 1), false);
  assert.equal(w.check(105_000, { hostsConnected: false, inputEvents: 6 }, 1), false);
  assert.equal(w.check(164_000, quiet, 1), false);
  assert.equal(w.check(165_000, quiet, 1), true);
});

test("only the account's own hosted phones that need no PIN are connected automatically", () => {
  const phone = (id, patch = {}) => ({ device_id: id, node_kind: "tavo_vm_instance", online: true, trp_port: 17582, requires_pin: false, ...patch });
  const nodes = readMeshNodes([
    phone("ok"),
    phone("pin", { requires_pin: true }),
    phone("off", { online: false }),
    phone("noport", { trp_port: 0 }),
    phone("self"),
    phone("conn"),
    phone("blocked"),
    phone("busy"),
    phone("desk", { node_kind: "linux_desktop" }),
  ]);
  const chosen = hostedPhonesToConnect(nodes, {
    selfDeviceId: "self",
    connected: new Set(["conn"]),
    blocked: new Set(["blocked"]),
    inFlight: new Set(["busy"]),
  });
  assert.deepEqual(chosen.map((n) => n.deviceId), ["ok"]);
});

test("the update dialog's stage, bar, speed and version match", () => {
  const p = (patch) => ({ stage: null, version: null, downloadedBytes: null, totalBytes: null, percent: null, speedBps: null, detail: null, ...patch });
  const stages = [
    [p({ stage: "verifying" }), { key: "proHome.updStageVerifying" }],
    [p({ stage: "applying" }), { key: "proHome.updStageApplying" }],
    [p({ stage: "done" }), { key: "proHome.updStageDone" }],
    [p({ stage: "error", detail: "disk full" }), { text: "disk full" }],
    [p({ stage: "error" }), { key: "proHome.updStageError" }],
    [p({ stage: "whatever" }), { key: "proHome.updStageDownloading" }],
  ];
  for (const [progress, expected] of stages) assert.deepEqual(update.stageText(progress), expected, progress.stage);
  const bars = [
    [p({ percent: 42.4 }), 42],
    [p({ percent: 0, downloadedBytes: 1, totalBytes: 4 }), 25],
    [p({ stage: "verifying" }), 96],
    [p({ stage: "done" }), 100],
    [p({ stage: "downloading" }), 0],
    [p({ percent: 250 }), 100],
  ];
  for (const [progress, expected] of bars) assert.equal(update.progressPercent(progress), expected, JSON.stringify(progress));
  const speeds = [[0, ""], [null, ""], [100, "1 KB/s"], [512 * 1024, "512 KB/s"], [1024 * 1024, "1.00 MB/s"], [3.5 * 1024 * 1024, "3.50 MB/s"]];
  for (const [bps, expected] of speeds) assert.equal(update.speedText(bps), expected, String(bps));
  const versions = [["v1.2.0", "1.2.0", true], ["1.2.0", " V1.2.0 ", true], ["1.2.0", "1.3.0", false], ["", "9", true], ["1", null, true]];
  for (const [installing, version, same] of versions) assert.equal(update.progressMatches(installing, p({ version })), same, `${installing} ${version}`);
  assert.equal(update.isProgress(p({ stage: "downloading", downloadedBytes: 0 })), false);
  assert.equal(update.isProgress(p({ stage: "verifying" })), true);
});

/// An account flow over scripted commands.
function newAccount(handlers = {}, patch = {}) {
  const clock = new FakeClock();
  const store = new AppStore(initialAppState({ view: { view: "main" }, language: "en-US", theme: "light", isPhone: false }), () => {});
  store.set(patch);
  const calls = [];
  const call = async (name, input = {}) => {
    calls.push([name, input]);
    const h = handlers[name];
    return typeof h === "function" ? h(input) : h ?? null;
  };
  const flow = new ConnectFlow({ call, store, now: () => clock.now(), scan: async () => {} });
  let statusReads = 0;
  const account = new AccountFlow({ call, store, flow, clock, wallNow: () => EPOCH + clock.now(), readHostStatus: async () => void statusReads++ });
  return { clock, store, calls, flow, account, named: (n) => calls.filter(([c]) => c === n).map(([, a]) => a), statusReads: () => statusReads };
}

const SIGNED_IN = { signed_in: true, email: "a@x", cloud_url: "https://cloud.test", device_id: "me", trust_mode: "trusted" };

test("password sign-in shows the account and its devices; hosted phones connect without a PIN, and a refusal blocks them", async () => {
  let refusal = "manual_rejected: the host user refused";
  const a = newAccount({
    sign_in_avantis_account: SIGNED_IN,
    get_account_session: SIGNED_IN,
    list_cloud_mesh_nodes: [
      { device_id: "vm-1", node_kind: "tavo_vm_instance", online: true, trp_port: 17582 },
      { device_id: "me", node_kind: "tavo_vm_instance", online: true, trp_port: 17582 },
    ],
    smart_connect_mesh_node: () => {
      throw refusal;
    },
  });
  assert.equal(await a.account.signInWithPassword({ email: " a@x ", password: "pw" }), true);
  await a.clock.advance(0);
  assert.deepEqual(a.named("sign_in_avantis_account")[0], { email: "a@x", password: "pw", displayName: null, mode: "login", cloudUrl: null });
  assert.equal(a.store.state.account.email, "a@x");
  assert.deepEqual(a.store.state.meshNodes.map((n) => n.deviceId), ["vm-1", "me"]);
  assert.deepEqual(a.named("smart_connect_mesh_node").map((x) => [x.node.device_id, x.securityPin]), [["vm-1", null]]);
  assert.ok(a.flow.blocked.has("vm-1"));
  await a.account.refreshDevices();
  assert.equal(a.named("smart_connect_mesh_node").length, 1, "a refused phone is not dialled again");

  // A phone that does not answer yet holds neither the list's refresh nor a second dial.
  let answer;
  const slow = newAccount({
    get_account_session: SIGNED_IN,
    list_cloud_mesh_nodes: () => [{ device_id: "vm-3", node_kind: "tavo_vm_instance", online: true, trp_port: 17582, display_name: `n${slow.named("list_cloud_mesh_nodes").length}` }],
    smart_connect_mesh_node: () => new Promise((resolve) => (answer = resolve)),
  }, { account: readAccount(SIGNED_IN) });
  await slow.account.refreshDevices();
  await slow.account.refreshDevices();
  assert.equal(slow.store.state.meshNodes[0].displayName, "n2");
  assert.equal(slow.named("smart_connect_mesh_node").length, 1);
  answer({});

  // The settings window shows the account but connects nothing.
  const settings = newAccount({ get_account_session: SIGNED_IN, list_cloud_mesh_nodes: [{ device_id: "vm-2", node_kind: "tavo_vm_instance", online: true, trp_port: 17582 }] }, { view: { view: "settings" } });
  await settings.account.refreshDevices();
  assert.deepEqual(settings.store.state.meshNodes.map((n) => n.deviceId), ["vm-2"]);
  assert.equal(settings.named("smart_connect_mesh_node").length, 0);
});

test("a refused sign-in shows the mapped message and leaves the account as it was", async () => {
  const a = newAccount({ sign_in_avantis_account: () => { throw "AUTH_COOLDOWN: retry_after_s=30"; } }, { account: readAccount(null) });
  assert.equal(await a.account.signInWithPassword({ email: "a@x", password: "pw" }), false);
  assert.equal(a.store.state.account.signedIn, false);
  assert.match(a.store.state.toasts[0].text, /30s/);
});

test("a scanned desktop code is shown for confirmation and confirmed only with the user's choice", async () => {
  const signedOut = newAccount({}, { account: readAccount(null) });
  await signedOut.account.scanned("tavoremote://qrlogin?id=1");
  assert.equal(signedOut.calls.length, 0);
  assert.equal(signedOut.store.state.toasts[0].text, signedOut.store.t("tavo.qrSignInPhoneFirst"));

  const a = newAccount(
    { scan_qr_login_uri: { qr_uri: "tavoremote://qrlogin?id=1", desktop_name: "Office", os_platform: "linux", cloud_url: "https://other", cloud_skipped: true } },
    { account: readAccount(SIGNED_IN) },
  );
  await a.account.scanned("not a code");
  assert.equal(a.calls.length, 0);
  assert.equal(a.store.state.toasts.at(-1).text, a.store.t("account.notASignInCode"));
  await a.account.scanned(" tavoremote://qrlogin?id=1 ");
  assert.deepEqual(a.calls.map(([n]) => n), ["scan_qr_login_uri"]);
  assert.deepEqual(a.store.state.scannedDesktop, { qrUri: "tavoremote://qrlogin?id=1", desktopName: "Office", osPlatform: "linux", cloudUrl: "https://other", otherCloud: true });
  assert.equal(await a.account.confirmScanned("temporary", 15), true);
  assert.deepEqual(a.named("confirm_qr_login_uri"), [{ qrUri: "tavoremote://qrlogin?id=1", trustMode: "temporary", idleTimeoutMins: 15 }]);
  assert.equal(a.store.state.scannedDesktop, null);
});

test("an idle temporary session is expired, its lists cleared and the user told", async () => {
  const a = newAccount(
    { expire_temporary_session: { signed_in: false, device_id: "me" } },
    { account: readAccount({ ...SIGNED_IN, trust_mode: "temporary", temp_idle_timeout_mins: 1 }), meshNodes: readMeshNodes([{ device_id: "x" }]), selection: { hostId: "h", targetId: "t" } },
  );
  for (let i = 0; i < 11; i++) {
    await a.clock.advance(5_000);
    await a.account.tempIdleRound();
  }
  assert.equal(a.named("expire_temporary_session").length, 0);
  await a.clock.advance(5_000);
  await a.account.tempIdleRound();
  assert.equal(a.named("expire_temporary_session").length, 1);
  assert.equal(a.store.state.account.signedIn, false);
  assert.deepEqual(a.store.state.meshNodes, []);
  assert.equal(a.store.state.selection.hostId, null);
  assert.equal(a.statusReads(), 1);
  assert.equal(a.store.state.toasts.at(-1).text, a.store.t("tavo.tempDeviceExpiredToast"));
});

test("a remote sign-out clears the account's lists and says who signed out", async () => {
  for (const [by, key] of [["local_user", "proHome.signedOutToast"], ["admin", "tavo.remoteSignedOutToast"], [null, "tavo.remoteSignedOutToast"]]) {
    const a = newAccount({ get_account_session: { signed_in: false, device_id: "me" } }, { account: readAccount(SIGNED_IN), meshNodes: readMeshNodes([{ device_id: "x" }]) });
    await a.account.remotelySignedOut(by);
    assert.equal(a.store.state.account.signedIn, false);
    assert.deepEqual(a.store.state.meshNodes, []);
    assert.equal(a.store.state.toasts.at(-1).text, a.store.t(key));
    assert.equal(a.statusReads(), 1);
  }
});

test("a relay the native side refuses shows its text; a listed relay shows only whether it has a key", async () => {
  const a = newAccount({
    add_self_hosted_relay: () => {
      throw "SELF_HOSTED_TLS_REQUIRED: use wss:// for a relay that is not on this device";
    },
    list_self_hosted_relays: [{ id: "sh-1", name: "Home", ws_url: "wss://relay.test", access_token: null, has_key: true }],
  });
  assert.equal(await a.account.addRelay({ name: "LAN", wsUrl: " ws://192.168.1.5:7000 ", accessToken: "k", serverPubkeyHex: "" }), false);
  assert.deepEqual(a.named("add_self_hosted_relay"), [{ name: "LAN", wsUrl: "ws://192.168.1.5:7000", accessToken: "k", serverPubkeyHex: null }]);
  assert.equal(a.store.state.toasts[0].text, "Use wss:// for a relay that is not on this device");
  await a.account.removeRelay("sh-1");
  assert.deepEqual(a.store.state.selfHostedRelays, [{ id: "sh-1", name: "Home", wsUrl: "wss://relay.test", hasKey: true, serverPubkeyHex: null }]);
});

test("camera frames for the QR reader: the longer side at most 360 px, each side at least 32 px", async () => {
  const { scanFrameSize, bytesToBase64 } = await loadTs("src/screens/account/qrFrame.ts");
  const cases = [
    [1280, 720, { width: 360, height: 203 }],
    [720, 1280, { width: 203, height: 360 }],
    [200, 100, { width: 200, height: 100 }],
    [4000, 40, { width: 360, height: 32 }],
    [0, 0, { width: 32, height: 32 }],
  ];
  for (const [w, h, expected] of cases) assert.deepEqual(scanFrameSize(w, h), expected, `${w}x${h}`);
  const bytes = new Uint8Array(100_000).map((_, i) => i % 251);
  assert.equal(bytesToBase64(bytes), Buffer.from(bytes).toString("base64"));
});

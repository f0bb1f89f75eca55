import assert from "node:assert/strict";
import { test } from "node:test";
import { FakeClock } from "./fakeClock.mjs";
import { loadTs } from "./loadTs.mjs";

const { ConnectFlow } = await loadTs("src/screens/shared/connectFlow.ts");
const { asksForPin, isCooldown, isBlockingRefusal } = await loadTs("src/screens/shared/connectPolicy.ts");
const { AppStore, initialAppState } = await loadTs("src/screens/shared/store.ts");

const newStore = (patch = {}) => {
  const store = new AppStore(
    initialAppState({ view: { view: "main" }, language: "en-US", theme: "light", isPhone: false }),
    () => {},
  );
  store.set(patch);
  return store;
};

const hostAnswer = (hostId, addr = "10.0.0.9:17582", targets = [{ id: "primary", name: "Phone", status: "online", resolution: [720, 1280], capabilities: { node_kind: "android_device" } }]) =>
  ({ host_id: hostId, host_name: hostId, addr, connected: true, targets });

/// Commands answered by `handlers` (by name); every call is recorded.
function fakeNative(handlers) {
  const calls = [];
  const call = (name, input = {}) => {
    calls.push([name, input]);
    const handler = handlers[name];
    if (!handler) return Promise.resolve(null);
    try {
      return Promise.resolve(handler(input));
    } catch (error) {
      return Promise.reject(error);
    }
  };
  return { call, calls, named: (name) => calls.filter(([n]) => n === name).map(([, a]) => a) };
}

function newFlow(handlers, storePatch) {
  const clock = new FakeClock();
  const store = newStore(storePatch);
  const native = fakeNative({ list_connected_hosts: () => store.state.hosts.map((h) => ({ host_id: h.hostId, addr: h.addr, connected: true, targets: [] })), ...handlers });
  const scans = [];
  const flow = new ConnectFlow({ call: native.call, store, now: () => clock.now(), scan: async (ms) => scans.push(ms) });
  return { clock, store, native, flow, scans };
}

test("refusals: which ask for a PIN, which are cooldowns, which block", () => {
  const cases = [
    // error, asks PIN, cooldown, blocks
    ["PIN_OR_TOKEN_REQUIRED: enter the code", true, false, false],
    ["auth failed: invalid_pin_or_token", true, false, false],
    ["401 Unauthorized", true, false, false],
    ["wrong Security Code", true, false, false],
    ["请输入安全码", true, false, false],
    ["动态码错误", true, false, false],
    ["AUTH_COOLDOWN: invalid_pin_or_token, retry_after_s=30", false, true, false],
    ["rate_limited", false, true, false],
    ["触发暴力破解保护", false, true, false],
    ["manual_rejected", false, false, true],
    ["MANUAL_APPROVAL_TIMEOUT", false, false, true],
    ["kicked_by_host_user: bye", false, false, true],
    ["AGENT_SHIELD_PAUSED", false, false, true],
    ["auth_remote_control_disabled", false, false, true],
    ["connection refused", false, false, false],
  ];
  for (const [error, pin, cool, block] of cases) {
    assert.equal(asksForPin(error), pin, `pin: ${error}`);
    assert.equal(isCooldown(error), cool, `cooldown: ${error}`);
    assert.equal(isBlockingRefusal(error), block, `block: ${error}`);
  }
});

test("a second connection started before the first answers: the first host is disconnected on arrival", async () => {
  const answers = {};
  const { flow, native, store } = newFlow({
    connect_remote_host: ({ addr }) => new Promise((resolve) => (answers[addr] = resolve)),
    list_saved_bookmarks: () => [{ host_id: "second", host_name: "B", addr: "10.0.0.2:17582", has_pin: true }],
  });
  const first = flow.connectByAddress("  10.0.0.1  ", "pin-11111");
  const second = flow.connectByAddress("10.0.0.2", null);
  answers["10.0.0.2"](hostAnswer("second", "10.0.0.2:17582"));
  await second;
  answers["10.0.0.1"](hostAnswer("first", "10.0.0.1:17582"));
  await first;
  assert.deepEqual(native.named("connect_remote_host")[0], { addr: "10.0.0.1", securityPin: "pin-11111", remember: true });
  assert.deepEqual(native.named("disconnect_remote_host"), [{ hostId: "first" }]);
  assert.deepEqual(store.state.selection, { hostId: "second", targetId: "primary" });
  assert.equal(store.state.section, "stage");
  assert.deepEqual(store.state.bookmarks.map((b) => [b.hostId, b.hasPin]), [["second", true]]);
  // The target opens in the page: its window request answers nothing on this platform.
  assert.deepEqual(native.named("open_vm_remote_window"), [{ hostId: "second", targetId: "primary", title: "Phone", width: 720, height: 1280 }]);
  assert.equal(store.state.connecting, null);
  // An empty address does nothing.
  await flow.connectByAddress("   ", null);
  assert.equal(native.named("connect_remote_host").length, 2);
});

test("a connect that joined a session already open keeps no PIN and says none was checked", async () => {
  const cases = [
    { joined: true, keptPin: null },
    { joined: false, keptPin: "pin-44444" },
  ];
  for (const { joined, keptPin } of cases) {
    const { flow, store } = newFlow({
      connect_remote_host: ({ addr }) => ({ ...hostAnswer("h1", `${addr}:17582`), joined_live_session: joined }),
    });
    await flow.connectByAddress("10.0.0.5", "pin-44444");
    const said = store.state.toasts.map((t) => t.text).filter((t) => t.includes("no PIN was checked"));
    assert.deepEqual(said, joined ? ["Joined the session already open to h1: no PIN was checked. A PIN typed here is not saved until the host accepts it."] : []);
    // A drop afterwards reconnects with a PIN only when the host had accepted it.
    flow.hostDropped("h1");
    assert.equal(flow.records.get("h1")?.pin, keptPin, `joined=${joined}`);
  }
});

test("a connect that asks for a PIN opens the prompt; confirming it dials again with the PIN", async () => {
  let refuse = true;
  const { flow, native, store } = newFlow(
    {
      connect_remote_host: ({ addr }) => {
        if (refuse === true) throw "PIN_OR_TOKEN_REQUIRED: the host needs its code";
        if (refuse) throw refuse;
        return hostAnswer("h1", `${addr}:17582`);
      },
    },
    { isPhone: true },
  );
  const first = flow.connectByAddress("10.0.0.5", null);
  assert.equal(store.state.section, "stage", "a phone shows the stage at once");
  await first;
  // A first ask: the prompt is the message (no toast behind it), without an error.
  assert.deepEqual(store.state.pinPrompt, { kind: "address", addr: "10.0.0.5", error: null });
  assert.equal(store.state.section, "devices", "a phone leaves the stage on failure");
  assert.deepEqual(store.state.toasts, []);
  // A wrong PIN: the prompt opens again and says the PIN sent was wrong.
  refuse = "invalid_pin_or_token: 安全码或连接密码错误";
  assert.equal(await flow.submitPin("pin-wrong-1", false), true);
  assert.deepEqual(store.state.pinPrompt, { kind: "address", addr: "10.0.0.5", error: "Wrong security PIN or dynamic code; please check it and try again" });
  assert.deepEqual(store.state.toasts, []);
  refuse = false;
  assert.equal(await flow.submitPin("pin-22222", false), true);
  assert.equal(store.state.pinPrompt, null);
  assert.deepEqual(native.named("connect_remote_host").map((c) => c.securityPin), [null, "pin-wrong-1", "pin-22222"]);
  assert.equal(store.state.section, "stage");
  assert.equal(native.named("open_vm_remote_window").length, 0, "a phone shows the stage at once");
});

test("a pending attempt: submitted with the user's trust choice (off unless chosen), kept open on failure, cancelled on Escape", async () => {
  let wrong = true;
  const { flow, native, store } = newFlow({
    submit_pending_connect_auth: () => {
      if (wrong) throw "INVALID_PIN_OR_TOKEN";
      return null;
    },
  });
  const pending = { attemptId: "a1", hostId: "h9", hostName: "Desk", requestId: null, countdownSecs: 60, credentialAccepted: false, manualApprovalActive: false };
  flow.authPending(pending);
  assert.equal(await flow.submitPin("  pin-33333 ", false), false);
  assert.equal(store.state.pinPrompt.error, "Wrong security PIN or dynamic code; please check it and try again");
  wrong = false;
  assert.equal(await flow.submitPin("pin-33333", true), true);
  assert.deepEqual(native.named("submit_pending_connect_auth"), [
    { attemptId: "a1", hostId: "h9", securityPin: "pin-33333", trustDevice: false },
    { attemptId: "a1", hostId: "h9", securityPin: "pin-33333", trustDevice: true },
  ]);
  assert.equal(store.state.pinPrompt, null);

  // Cancelling abandons the connection in progress: its late answer is disconnected.
  let answer;
  const slow = newFlow({ connect_remote_host: () => new Promise((r) => (answer = r)) });
  const connecting = slow.flow.connectByAddress("10.0.0.7", null);
  slow.flow.authPending(pending);
  slow.store.showSection("stage");
  await slow.flow.cancelPin();
  assert.deepEqual(slow.native.named("cancel_pending_connect_auth"), [{ attemptId: "a1", hostId: "h9" }]);
  assert.equal(slow.store.state.section, "devices");
  answer(hostAnswer("h9"));
  await connecting;
  assert.deepEqual(slow.native.named("disconnect_remote_host"), [{ hostId: "h9" }]);
});

/// A flow with one dropped host whose every reconnect answer comes from `answer`.
async function droppedHost(answer, { addr = "10.0.0.3:17582", lan = [] } = {}) {
  const setup = newFlow({ connect_remote_host: (input) => answer(input) });
  setup.store.set({ hosts: [{ hostId: "h1", hostName: "h1", addr, connected: true, targets: [] }], lan });
  setup.flow.hostDropped("h1");
  setup.store.set({ hosts: [] });
  return setup;
}

/// Runs a reconnect round every 2,000 ms for `ms`.
async function rounds({ flow, clock }, ms) {
  for (let t = 0; t < ms; t += 2_000) {
    await flow.reconnectRound(() => false);
    await clock.advance(2_000);
  }
}

test("reconnection: spaced 4,500 ms apart, beacon address first, a scan every second failure, 24 attempts", async () => {
  const setup = await droppedHost(() => {
    throw "connection refused";
  }, { lan: [{ hostId: "h1", addr: "192.168.1.20:17582" }] });
  await rounds(setup, 200_000);
  const attempts = setup.native.named("connect_remote_host");
  assert.equal(attempts.length, 24);
  assert.ok(attempts.every((a) => a.addr === "192.168.1.20:17582" && a.remember === false));
  assert.equal(setup.scans.length, 12);
  assert.ok(setup.scans.every((ms) => ms === 450));
  assert.equal(setup.flow.records.size, 0, "the record ends after 24 attempts");
  // Rounds are 2,000 ms apart: with 4,500 ms spacing every third round tries (0, 6000, ...).
  const at = [];
  const again = await droppedHost((input) => {
    at.push(again.clock.now());
    throw "connection refused";
  });
  await rounds(again, 20_000);
  assert.deepEqual(at, [0, 6_000, 12_000, 18_000]);
});

test("reconnection: manual_rejected blocks the host until the user connects it again", async () => {
  const setup = await droppedHost(() => {
    throw "MANUAL_APPROVAL_REJECTED: manual_rejected";
  });
  setup.store.select("h1", "primary");
  setup.store.showSection("stage");
  await rounds(setup, 30_000);
  assert.equal(setup.native.named("connect_remote_host").length, 1);
  assert.ok(setup.flow.blocked.has("h1"));
  assert.equal(setup.store.state.section, "devices");
  assert.deepEqual(setup.store.state.selection, { hostId: null, targetId: null });
  assert.equal(setup.store.state.toasts.at(-1).text, "The controlled host declined this remote control request");
  setup.flow.hostDropped("h1");
  assert.equal(setup.flow.records.size, 0, "a blocked host gets no record");
  await setup.flow.openHost("h1", "window");
  assert.equal(setup.flow.blocked.has("h1"), false);
});

test("reconnection: a wss:// relay address is never dialled; each attempt fails as relay-expired and the next follows", async () => {
  const setup = await droppedHost(() => hostAnswer("h1"), { addr: "wss://relay.example/room/7" });
  await rounds(setup, 14_000);
  assert.equal(setup.native.named("connect_remote_host").length, 0);
  assert.equal(setup.flow.records.get("h1").attempts, 3);
  assert.equal(setup.scans.length, 1, "the second attempt scanned the LAN");
  // Once the host answers on the LAN, its beacon address is dialled.
  setup.store.set({ lan: [{ hostId: "h1", addr: "192.168.1.30:17582" }] });
  await rounds(setup, 6_000);
  assert.deepEqual(setup.native.named("connect_remote_host").map((a) => a.addr), ["192.168.1.30:17582"]);
  assert.equal(setup.flow.records.size, 0);
});

test("reconnection: a PIN or cooldown refusal drops the record; the PIN used lives in memory for the next attempt", async () => {
  for (const refusal of ["invalid_pin_or_token", "AUTH_COOLDOWN: locked_s=42"]) {
    const setup = await droppedHost(() => {
      throw refusal;
    });
    await rounds(setup, 20_000);
    assert.equal(setup.native.named("connect_remote_host").length, 1, refusal);
    assert.equal(setup.flow.records.size, 0, refusal);
    assert.equal(setup.flow.blocked.size, 0, refusal);
  }
  const { flow, native, store } = newFlow({ connect_remote_host: ({ addr }) => hostAnswer("h2", "10.0.0.8:17582") });
  await flow.connectByAddress("10.0.0.8", "pin-44444");
  flow.hostDropped("h2");
  store.set({ hosts: [] });
  await flow.reconnectRound(() => false);
  assert.deepEqual(native.named("connect_remote_host")[1], { addr: "10.0.0.8:17582", securityPin: "pin-44444", remember: false });
});

test("opening a host: terminal for a server target or one without a size, transfer, wall keeps the selection", async () => {
  const target = (id, node_kind, width) => ({ id, name: id, status: "running", resolution: [width, 100], capabilities: { node_kind } });
  const cases = [
    [target("t", "linux_server", 1920), "window", "terminal"],
    [target("t", "android_device", 0), "window", "terminal"],
    [target("t", "android_device", 720), "terminal", "terminal"],
    [target("t", "android_device", 720), "transfer", "transfer"],
    [target("t", "android_device", 720), "window", "stage"],
  ];
  for (const [t, destination, section] of cases) {
    const { flow, store } = newFlow({});
    store.set({ hosts: [{ hostId: "h", hostName: "h", addr: "a", connected: true, targets: [{ id: t.id, name: t.name, status: t.status, width: t.resolution[0], height: 100, capabilities: t.capabilities }] }] });
    await flow.openHost("h", destination);
    assert.equal(store.state.section, section, `${destination} ${JSON.stringify(t)}`);
  }
  const { flow, store } = newFlow({});
  store.set({ hosts: [{ hostId: "h", hostName: "h", addr: "a", connected: true, targets: [{ id: "x", name: "x", status: "online", width: 1, height: 1, capabilities: { node_kind: "harmony_os_mobile" } }] }] });
  store.select("other", "t");
  await flow.openHost("h", "wall");
  assert.deepEqual(store.state.selection, { hostId: "other", targetId: "t" });
  assert.equal(store.state.toasts.length, 1, "the view-only hint for a HarmonyOS phone");
});

test("a launch link dials nothing before the user confirms it", async () => {
  const { flow, native, store } = newFlow({ ensure_remote_app_ready: () => hostAnswer("h5") });
  const launch = { host: "h5", target: "primary", packageName: "com.example.app", orientation: null, standalone: true, title: null, addr: "10.0.0.5:17582" };
  flow.offerLaunch(launch);
  assert.deepEqual(store.state.launchPrompt, launch);
  assert.equal(native.calls.length, 0);
  flow.declineLaunch();
  assert.equal(store.state.launchPrompt, null);
  flow.offerLaunch(launch);
  await flow.confirmLaunch();
  assert.deepEqual(native.named("ensure_remote_app_ready"), [
    { launch: { host: "h5", target: "primary", package_name: "com.example.app", orientation: null, standalone: true, title: null, addr: "10.0.0.5:17582" } },
  ]);
  assert.deepEqual(store.state.selection, { hostId: "h5", targetId: "primary" });
});

test("reconnection: an account device not seen on the LAN is dialled through the directory's record; seen on the LAN, at its beacon", async () => {
  const { readMeshNodes } = await loadTs("src/native/cloud.ts");
  const setup = await droppedHost(() => {
    throw "connection refused";
  }, { addr: "wss://relay.example/room/7" });
  const smart = [];
  setup.native.calls.length = 0;
  setup.store.set({ meshNodes: readMeshNodes([{ device_id: "h1", display_name: "Desk", online: true }]) });
  const flow = new ConnectFlow({
    call: (name, input) => (name === "smart_connect_mesh_node" ? (smart.push(input), Promise.reject("TARGET_OFFLINE_SIGNALING")) : setup.native.call(name, input)),
    store: setup.store,
    now: () => setup.clock.now(),
    scan: async () => {},
  });
  flow.records.set("h1", { addr: "wss://relay.example/room/7", pin: "1357-pin", attempts: 0, lastAttemptAt: null });
  await rounds({ flow, clock: setup.clock }, 6_000);
  assert.deepEqual(smart.map((a) => [a.node.device_id, a.securityPin]), [["h1", "1357-pin"]]);
  assert.equal(setup.native.named("connect_remote_host").length, 0);
  setup.store.set({ lan: [{ hostId: "h1", addr: "192.168.1.40:17582" }] });
  await rounds({ flow, clock: setup.clock }, 6_000);
  assert.deepEqual(setup.native.named("connect_remote_host").map((a) => a.addr), ["192.168.1.40:17582"]);
  assert.equal(smart.length, 1);
});

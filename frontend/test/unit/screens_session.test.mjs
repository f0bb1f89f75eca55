import assert from "node:assert/strict";
import { test } from "node:test";
import { FakeClock } from "./fakeClock.mjs";
import { loadTs } from "./loadTs.mjs";

const { WindowSession } = await loadTs("src/screens/shared/session.ts");
const { AppStore, initialAppState } = await loadTs("src/screens/shared/store.ts");
const { EVENT_READERS } = await loadTs("src/native/events.ts");

const CLOUD_ONLY = ["list_private_cloud_peers", "refresh_cloud_session", "list_cloud_mesh_nodes", "list_official_relay_nodes"];

/// A window with fake native commands and events; `emit` delivers an event as the shell does.
function newWindow(view = { view: "main" }, handlers = {}) {
  const clock = new FakeClock();
  const store = new AppStore(initialAppState({ view, language: "en-US", theme: "light", isPhone: false }), () => {});
  const calls = [];
  const listeners = new Map();
  let visible = true;
  let status = 0;
  const answers = {
    list_connected_hosts: () => [],
    get_agent_host_status: () => ({ listening: true, n: ++status }),
    get_remote_frame_ws_port: () => 41234,
    scan_lan_hosts: () => [{ addr: "192.168.1.7:17588", beacon: { host_id: "lan-1", host_name: "Desk", platform: "ios", trp_port: 17582, requires_pin: true, target_count: 1, running_count: 1 } }],
    ...handlers,
  };
  const session = new WindowSession(store, {
    call: async (name, input = {}) => {
      calls.push([name, input, clock.now()]);
      return answers[name] ? answers[name](input) : null;
    },
    listen: async (event, handler) => {
      listeners.set(event, (payload) => handler(EVENT_READERS[event](payload)));
      return () => listeners.delete(event);
    },
    clock,
    wallNow: () => Date.UTC(2025, 0, 1) + clock.now(),
    pageVisible: () => visible,
    saveLanguage: (language) => calls.push(["saved language", language, clock.now()]),
  });
  return {
    clock,
    store,
    session,
    calls,
    named: (name) => calls.filter(([n]) => n === name),
    emit: (event, payload) => listeners.get(event)(payload),
    listening: () => [...listeners.keys()],
    setVisible: (v) => ((visible = v), session.visibilityChanged()),
  };
}

test("the main window's start reads what this edition builds, in order, then offers the waiting launch link", async () => {
  const w = newWindow(undefined, {
    take_pending_package_paths: () => ["/tmp/a.apk", "/tmp/b.apk"],
    take_pending_launch_uri: () => ({ host: "h1", target: "primary", package_name: "com.example.app", orientation: null, standalone: true, title: null, addr: "10.0.0.2:17582" }),
  });
  await w.session.start();
  assert.deepEqual(
    w.calls.map(([n]) => n),
    [
      "list_connected_hosts",
      "get_build_flavor_info",
      "get_remote_frame_ws_port",
      "get_agent_host_status",
      "get_private_cloud_config",
      "get_account_session",
      "list_self_hosted_relays",
      "list_saved_bookmarks",
      "list_builtin_keymap_presets",
      "scan_lan_hosts",
      "take_pending_package_paths",
      "take_pending_launch_uri",
      "take_pending_qr_login_uri",
      "check_app_update",
    ],
  );
  assert.ok(!w.calls.some(([n]) => CLOUD_ONLY.includes(n)));
  assert.deepEqual(w.named("scan_lan_hosts")[0][1], { timeoutMs: 850 });
  assert.equal(w.store.state.framePort, 41234);
  assert.deepEqual(w.store.state.lan.map((h) => h.addr), ["192.168.1.7:17582"]);
  assert.deepEqual(w.store.state.pendingPackagePaths, ["/tmp/a.apk", "/tmp/b.apk"]);
  assert.equal(w.store.state.launchPrompt.packageName, "com.example.app");
  assert.equal(w.named("ensure_remote_app_ready").length, 0, "nothing dials before the user confirms");
  w.session.stop();
});

test("the host status every 3,000 ms; the LAN every 10,000 ms only while the devices section is shown and the page visible", async () => {
  const w = newWindow();
  await w.session.start();
  const base = w.clock.now();
  await w.clock.advance(9_000);
  assert.deepEqual(w.named("get_agent_host_status").map(([, , t]) => t - base), [0, 3_000, 6_000, 9_000]);
  assert.equal(w.store.state.hostStatus.n, 4);
  await w.clock.advance(1_000);
  assert.deepEqual(w.named("scan_lan_hosts").map(([, , t]) => t - base), [0, 10_000]);
  w.store.showSection("stage");
  await w.clock.advance(30_000);
  assert.equal(w.named("scan_lan_hosts").length, 2);
  w.store.showSection("devices"); // shown again: scans at once
  await w.clock.advance(0);
  assert.equal(w.named("scan_lan_hosts").length, 3);
  w.setVisible(false);
  await w.clock.advance(30_000);
  assert.equal(w.named("scan_lan_hosts").length, 3);
  w.session.stop();
});

test("one LAN scan at a time: a reconnect's scan joins the running one", async () => {
  let finish;
  const w = newWindow(undefined, { scan_lan_hosts: () => new Promise((r) => (finish = r)) });
  const a = w.session.scanLan(850);
  const b = w.session.scanLan(450);
  assert.equal(w.store.state.lanScanning, true);
  finish([]);
  await Promise.all([a, b]);
  assert.equal(w.named("scan_lan_hosts").length, 1);
  assert.equal(w.store.state.lanScanning, false);
});

test("a dropped host is dialled again on the 2,000 ms round; a kick blocks it and the page says so", async () => {
  let hosts = [{ host_id: "h1", host_name: "Desk", addr: "10.0.0.3:17582", connected: true, targets: [{ id: "primary", status: "online" }] }];
  const w = newWindow(undefined, { list_connected_hosts: () => hosts, connect_remote_host: () => { throw "connection refused"; } });
  await w.session.start();
  w.store.showSection("stage");
  hosts = [];
  await w.session.flow.refreshHosts(); // the host left the list before its drop was reported
  w.emit("remote-host-transport-dropped", { host_id: "h1" });
  assert.deepEqual(w.store.state.reconnecting, ["h1"]);
  const dropped = w.clock.now();
  await w.clock.advance(2_000);
  assert.deepEqual(w.named("connect_remote_host").map(([, a, t]) => [a.addr, t - dropped]), [["10.0.0.3:17582", 2_000]]);
  // Refreshing the connected hosts runs fast while a reconnection is pending.
  const refreshes = w.named("list_connected_hosts").length;
  await w.clock.advance(2_400);
  assert.ok(w.named("list_connected_hosts").length - refreshes >= 2);
  w.emit("remote-host-kicked-by-peer", { host_id: "h1", reason: "bye" });
  assert.equal(w.store.state.section, "devices");
  assert.equal(w.store.state.toasts.at(-1).text, "The host user disconnected this remote control session");
  const attempts = w.named("connect_remote_host").length;
  await w.clock.advance(30_000);
  assert.equal(w.named("connect_remote_host").length, attempts);
  assert.deepEqual(w.store.state.reconnecting, []);
  w.session.stop();
});

test("a computer's sign-in link, waiting at start or announced later, opens the settings' code reader and calls nothing", async () => {
  const first = "tavoremote://qrlogin?v=1&id=q1&dev=desk-1";
  const w = newWindow(undefined, { take_pending_qr_login_uri: () => first });
  await w.session.start();
  assert.equal(w.named("take_pending_qr_login_uri").length, 1);
  assert.equal(w.store.state.qrLoginLink, first);
  assert.equal(w.store.state.section, "settings");
  w.store.showSection("devices");
  w.emit("remote-qr-login-uri", "tavoremote://launch?host=h&target=t&pkg=a.b");
  w.emit("remote-qr-login-uri", { link: first });
  assert.deepEqual([w.store.state.section, w.store.state.qrLoginLink], ["devices", first]);
  const second = "tavoremote://qrlogin?v=1&id=q2&dev=desk-2";
  w.emit("remote-qr-login-uri", second);
  assert.deepEqual([w.store.state.section, w.store.state.qrLoginLink], ["settings", second]);
  await w.clock.advance(10_000);
  for (const never of ["scan_qr_login_uri", "confirm_qr_login_uri"]) assert.deepEqual(w.named(never), [], never);
  w.session.stop();
});

test("events: language, section, launch link; a vm window reads one host's needs and closes when its host is disconnected", async () => {
  const w = newWindow();
  await w.session.start();
  w.emit("tavo-ui-preferences-updated", { language: "zh-CN" });
  assert.equal(w.store.state.language, "zh-CN");
  assert.deepEqual(w.calls.at(-1).slice(0, 2), ["saved language", "zh-CN"]);
  w.emit("navigate-main-section", "terminal");
  assert.equal(w.store.state.section, "terminal");
  w.emit("navigate-main-section", "nowhere");
  assert.equal(w.store.state.section, "terminal");
  w.emit("remote-launch-uri", { host: "h2", target: "t", package_name: "com.example.b", standalone: true });
  assert.equal(w.store.state.launchPrompt.host, "h2");
  w.session.stop();
  assert.deepEqual(w.listening(), []);

  const vm = newWindow({ view: "vm", hostId: "h3", targetId: "t3" });
  await vm.session.start();
  assert.deepEqual(vm.calls.map(([n]) => n), ["list_connected_hosts", "get_account_session", "list_builtin_keymap_presets"]);
  assert.deepEqual(vm.store.state.selection, { hostId: "h3", targetId: "t3" });
  assert.equal(vm.store.state.section, "stage");
  await vm.clock.advance(30_000);
  assert.equal(vm.calls.length, 3, "no host status, no LAN scan, no refresh while nothing starts or stops");
  vm.emit("remote-host-manually-disconnected", { host_id: "h3" });
  assert.deepEqual(vm.named("close_current_remote_window").map(([, a]) => a), [{ hostId: "h3", disconnectHost: false }]);
  vm.session.stop();

  const standalone = newWindow({ view: "standalone", launch: { host: "h4", target: "t4", pkg: "com.example.c", orientation: null, title: "C", addr: null, standalone: true } });
  await standalone.session.start();
  assert.equal(standalone.store.state.launchPrompt.packageName, "com.example.c");
  assert.equal(standalone.named("ensure_remote_app_ready").length, 0);
  standalone.session.stop();
});

test("signed in with a cloud: the start reads the account's devices, then refreshes them after 120 ms and every 5,000 ms", async () => {
  const account = { signed_in: true, cloud_url: "https://cloud.test", device_id: "me" };
  const w = newWindow(undefined, {
    get_private_cloud_config: () => ({ enabled: true, ws_url: "wss://node.test", has_key: true }),
    get_account_session: () => account,
    list_cloud_mesh_nodes: () => [{ device_id: "a" }],
    list_private_cloud_peers: () => [{ device_id: "a" }, { device_id: "p" }],
  });
  await w.session.start();
  const order = w.calls.map(([n]) => n);
  const at = (name) => order.indexOf(name);
  assert.ok(at("get_private_cloud_config") < at("list_private_cloud_peers") && at("list_private_cloud_peers") < at("get_account_session"));
  assert.ok(at("get_account_session") < at("list_cloud_mesh_nodes") && at("list_cloud_mesh_nodes") < at("list_official_relay_nodes"));
  assert.ok(at("list_official_relay_nodes") < at("list_self_hosted_relays"));
  assert.equal(w.named("refresh_cloud_session").length, 0);
  assert.deepEqual(w.session.account.devices().map((n) => n.deviceId), ["a", "p"]);
  const base = w.clock.now();
  await w.clock.advance(10_200);
  assert.deepEqual(w.named("list_cloud_mesh_nodes").slice(1).map(([, , t]) => t - base), [120, 5_120, 10_120]);
  w.session.stop();
});

test("signed out with a cloud URL: the cloud session is refreshed before the account is read again", async () => {
  const w = newWindow(undefined, { get_account_session: () => ({ signed_in: false, cloud_url: "https://cloud.test" }) });
  await w.session.start();
  const names = w.calls.map(([n]) => n);
  const first = names.indexOf("get_account_session");
  assert.deepEqual(names.slice(first, first + 3), ["get_account_session", "refresh_cloud_session", "get_account_session"]);
  w.session.stop();
});

test("account events: a new profile replaces the account; a remote sign-out re-reads it and the host status", async () => {
  const w = newWindow(undefined, { get_account_session: () => ({ signed_in: false }) });
  await w.session.start();
  w.emit("account-profile-updated", { signed_in: true, email: "new@x", display_name: "New", cloud_url: "https://c" });
  assert.equal(w.store.state.account.displayName, "New");
  const reads = w.named("get_agent_host_status").length;
  w.emit("account-remotely-signed-out", { by: "admin" });
  await w.clock.advance(0);
  assert.equal(w.store.state.account.signedIn, false);
  assert.equal(w.named("get_agent_host_status").length, reads + 1);
  assert.equal(w.store.state.toasts.at(-1).text, w.store.t("tavo.remoteSignedOutToast"));
  w.session.stop();
});

// The whole road of an account in the browser: a controller signed in with a password on
// its page reaches a host of the same account that the cloud's directory lists, first
// directly over their LAN, then, with the LAN blocked, through the cloud's relay; the host
// signs its account out and the controller's session ends.
//
//   namespace of the controller                       namespace of the host
//   controller, the browser on its page (127.0.0.1)   host (tavo-remote)
//   10.77.0.1/24 --------------- veth --------------- 10.77.0.2/24
//   240.77.0.1: test cloud and its relay              route to 240.77.0.1 via 10.77.0.1
//
// Both sides have namespaces of their own: the machine's interfaces stay as they are, for
// the programs and tests beside this one that read them (an address that came and went
// under them would read as a change of network), and a second run on the machine at the
// same time makes its own pair with the same addresses.
// The cloud and its relay listen outside the private ranges: a host follows a relay open
// only to an address no private network could be behind, as it would in the field. The
// LAN block is a table of the host's namespace that drops new connections from the
// controller's LAN address; the host's own connections to the cloud and the relay go on.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { accessSync, chmodSync, constants, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { openPage, saveScreenshot, startHost, startProgram, testEnvironment, waitFor } from "../browser/appHarness.mjs";
import { cloudControl, signInOnPage, startTestCloud, writeCloudConfig } from "../browser/testCloud.mjs";

const EMAIL = "road-owner@example.test";
const PASSWORD = "Road-Horse-7";
const NAME = "Owner Of The Road";
const PIN = "road-host-2468";
const CONTROLLER_IP = "10.77.0.1";
const HOST_IP = "10.77.0.2";
const CLOUD_IP = "240.77.0.1";
const NS_PREFIX = "tvroad";

const ctx = { ns: null, controllerNs: null, dir: null, cloud: null, controller: null, host: null, browser: null, skip: null };

const ipProgram = ["/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"].find((p) => {
  try {
    accessSync(p, constants.X_OK);
    return true;
  } catch {
    return false;
  }
});

const ip = (...args) => execFileSync(ipProgram, args, { stdio: ["ignore", "ignore", "pipe"], timeout: 10_000 });
const inNs = (...argv) => [ipProgram, "netns", "exec", ctx.ns, ...argv];
const inControllerNs = (...argv) => [ipProgram, "netns", "exec", ctx.controllerNs, ...argv];

/// Namespaces of earlier runs whose process died before it could remove them.
function sweepStale() {
  let names = [];
  try {
    names = readdirSync("/run/netns");
  } catch {
    return;
  }
  for (const name of names) {
    const pid = Number(/^tvroad(\d+)c?$/.exec(name)?.[1] ?? 0);
    if (!pid || pid === process.pid) continue;
    try {
      process.kill(pid, 0);
      continue;
    } catch (error) {
      if (error.code === "EPERM") continue;
    }
    try {
      ip("netns", "del", name);
    } catch {}
  }
}

/// The host's namespace joined to the controller's by a veth pair: the LAN, and the route
/// to the cloud's address. Returns the reason when namespaces cannot be made here.
function makeLan() {
  if (!ipProgram) return "the ip program is not installed";
  sweepStale();
  ctx.ns = `${NS_PREFIX}${process.pid}`;
  try {
    ip("netns", "add", ctx.ns);
  } catch (error) {
    ctx.ns = null;
    return `network namespaces are not permitted here (ip netns add: ${String(error.stderr ?? error.message).trim()})`;
  }
  ctx.controllerNs = `${ctx.ns}c`;
  ip("netns", "add", ctx.controllerNs);
  for (const ns of [ctx.ns, ctx.controllerNs]) ip("-n", ns, "link", "set", "lo", "up");
  ip("-n", ctx.controllerNs, "link", "add", "lan0", "type", "veth", "peer", "name", "lan0", "netns", ctx.ns);
  ip("-n", ctx.controllerNs, "addr", "add", `${CONTROLLER_IP}/24`, "dev", "lan0");
  ip("-n", ctx.controllerNs, "addr", "add", `${CLOUD_IP}/32`, "dev", "lan0");
  ip("-n", ctx.controllerNs, "link", "set", "lan0", "up");
  ip("-n", ctx.ns, "addr", "add", `${HOST_IP}/24`, "dev", "lan0");
  ip("-n", ctx.ns, "link", "set", "lan0", "up");
  ip("-n", ctx.ns, "route", "add", `${CLOUD_IP}/32`, "via", CONTROLLER_IP);
  return null;
}

function removeLan() {
  // The pair goes with either namespace.
  for (const ns of [ctx.controllerNs, ctx.ns]) {
    if (!ns) continue;
    try {
      ip("netns", "del", ns);
    } catch {}
  }
  ctx.ns = null;
  ctx.controllerNs = null;
}

/// Drops new TCP and UDP from the controller's LAN address inside the host's namespace;
/// what the host itself opened (to the cloud, to the relay) still gets its answers.
function blockLan() {
  const table = `table inet roadblock {
  chain in {
    type filter hook input priority 0; policy accept;
    ct state established,related accept
    ip saddr ${CONTROLLER_IP} meta l4proto { tcp, udp } drop
  }
}
`;
  const [program, ...args] = inNs("nft", "-f", "-");
  execFileSync(program, args, { input: table, stdio: ["pipe", "ignore", "pipe"], timeout: 10_000 });
}

/// The requests the cloud recorded whose route matches.
async function cloudRequests(pattern) {
  const { requests } = await cloudControl(ctx.cloud.info, "GET", "/requests", undefined, { prefix: inControllerNs() });
  return requests.filter((r) => pattern.test(`${r.method} ${r.target}`));
}

const invoke = (command, args = {}) => ctx.browser.page.evaluate(([c, a]) => window.__TAVO_SHELL__.invoke(c, a), [command, args]);

before(async () => {
  const why = makeLan();
  if (why) {
    ctx.skip = why;
    return;
  }
  const { bin, chromiumPath } = testEnvironment();
  const cloudBin = process.env.TAVO_TEST_CLOUD_BIN;
  assert.ok(cloudBin, "TAVO_TEST_CLOUD_BIN names the test cloud program (ctest sets it)");
  ctx.dir = mkdtempSync(join(tmpdir(), "tavo-account-road-"));
  // The cloud and its relay on the cloud's address.
  ctx.cloud = await startTestCloud(cloudBin, ctx.dir, ["--address", CLOUD_IP, "--relay", "--account", `${EMAIL}:${PASSWORD}:${NAME}`], {
    prefix: inControllerNs(),
  });
  assert.ok(ctx.cloud.info.relay_url, "the cloud runs its relay");
  const config = writeCloudConfig(ctx.dir, ctx.cloud.info);

  // The controller's network profile: a direct probe may take 3 s (a sanitizer build's
  // handshake on a loaded machine can outlast the 650 ms default, and the test is about
  // which way wins, not how fast), and no UDP hole punch (the block is stateful: a punch
  // the host starts would open it the way a home router's NAT would, and this road is
  // about the relay). Head starts and the tiebreak keep their values.
  const controllerData = mkdtempSync(join(tmpdir(), "tavo-road-controller-"));
  chmodSync(controllerData, 0o700);
  writeFileSync(
    join(controllerData, "dynamic_net_profile.json"),
    JSON.stringify({ lan_probe_timeout_ms: 3000, enable_udp_hole_punch: false, enable_tcp_simul_open: false }),
  );
  ctx.controllerData = controllerData;
  ctx.controller = await startProgram({
    bin,
    prefix: inControllerNs(),
    name: "road-controller",
    dataDir: controllerData,
    args: ["--cloud-config", config],
  });
  ctx.host = await startHost({ bin, prefix: inNs(), name: "road-host", pin: PIN, args: ["--cloud-config", config] });
  ctx.browser = await openPage(ctx.controller.url, chromiumPath, { prefix: inControllerNs() });
  await ctx.browser.page.getByTestId("app-version").waitFor();
});

after(async () => {
  await ctx.browser?.close().catch(() => {});
  await ctx.controller?.stop().catch(() => {});
  await ctx.host?.stop().catch(() => {});
  await ctx.cloud?.stop().catch(() => {});
  removeLan();
  if (ctx.controllerData) rmSync(ctx.controllerData, { recursive: true, force: true });
  if (ctx.dir) rmSync(ctx.dir, { recursive: true, force: true });
});

/// Connects the account's device from its row, with the PIN typed beside the list, and
/// answers the session as both ends see it: the controller's record of the connected host
/// and the host's record of its one controller.
async function connectFromRow(page, hostId) {
  await page.getByTestId("nav-devices").click();
  await page.getByTestId("account-device-pin").fill(PIN);
  await page.locator(`[data-testid="account-host"][data-host-id="${hostId}"] [data-testid="account-connect"]`).click();
  const controllerSide = await waitFor(
    async () => (await invoke("list_connected_hosts")).find((h) => h.host_id === hostId && h.connected),
    60_000,
    `${hostId} connected`,
  );
  const hostSide = await waitFor(
    async () => {
      const status = await ctx.host.invoke("get_agent_host_status", {});
      return status.active_controllers.length === 1 ? status.active_controllers[0] : null;
    },
    30_000,
    "the host admitted the controller",
  );
  return { controllerSide, hostSide };
}

test("the account's road: password sign-in, the host from the directory, direct on the LAN, the relay with the LAN blocked, the host's sign-out ends the session", async (t) => {
  if (ctx.skip) return t.skip(ctx.skip);
  const { page } = ctx.browser;
  const host = ctx.host;

  // The host signs in to the account.
  const hostSignIn = await host.invoke("sign_in_avantis_account", { email: EMAIL, password: PASSWORD, displayName: null, mode: "login", cloudUrl: null });
  assert.equal(hostSignIn.signed_in, true);
  const hostId = hostSignIn.device_id;
  // A password sign-in announces the device without its hosting; turning hosting on (it
  // is on already) sends the registration again with the listener's port and addresses.
  await host.invoke("resume_agent_hosting", {});
  const hostAddr = `${HOST_IP}:${host.hostPort}`;

  // The controller signs in on its page with the password.
  await signInOnPage(page, { email: EMAIL, password: PASSWORD });
  await page.getByTestId("account-name").filter({ hasText: NAME }).waitFor();
  assert.equal(await page.getByTestId("sign-in-password").count(), 0);

  // The devices section lists the host from the directory, online, at its LAN address.
  await page.getByTestId("nav-devices").click();
  const row = page.locator(`[data-testid="account-host"][data-host-id="${hostId}"]`);
  await waitFor(async () => /online/.test((await row.textContent({ timeout: 1_000 }).catch(() => "")) ?? ""), 60_000, "the host listed online");
  const node = await waitFor(
    async () => (await invoke("list_cloud_mesh_nodes")).find((n) => n.device_id === hostId && n.online && (n.lan_addrs ?? []).includes(hostAddr)),
    60_000,
    `the directory naming the host at ${hostAddr}`,
  ).catch(async (error) => {
    throw new Error(`${error.message}; the directory: ${JSON.stringify(await invoke("list_cloud_mesh_nodes"))}`);
  });
  assert.ok(node.lan_addrs.includes(hostAddr), JSON.stringify(node));
  await saveScreenshot(page, "account-road-devices");

  // Direct: the controller and the host share the LAN.
  const direct = await connectFromRow(page, hostId);
  assert.equal(direct.controllerSide.transport_kind, "direct_p2p", JSON.stringify(direct));
  assert.equal(direct.controllerSide.addr, hostAddr);
  assert.equal(direct.hostSide.is_relay, false, JSON.stringify(direct));
  await page.getByTestId("nav-devices").click();
  const connected = page.locator(`[data-testid="connected-host"][data-host-id="${hostId}"]`);
  await connected.waitFor({ timeout: 30_000 });
  assert.match(await connected.textContent(), new RegExp(hostAddr.replace(/\./g, "\\.")));
  await saveScreenshot(page, "account-road-direct");

  // Disconnect from the page.
  await connected.getByTestId("host-disconnect").click();
  await connected.waitFor({ state: "detached", timeout: 30_000 });
  await waitFor(async () => (await invoke("list_connected_hosts")).length === 0, 30_000, "the session closed");
  await waitFor(async () => (await host.invoke("get_agent_host_status", {})).active_controllers.length === 0, 30_000, "the host let the controller go");

  // The LAN blocked: the direct probe hangs until its limit, and the relay (started after
  // the head start) carries the session.
  blockLan();
  const relaySessionsBefore = (await cloudRequests(/^POST \/v1\/mesh\/relay\/session/)).length;
  const relayed = await connectFromRow(page, hostId);
  assert.equal(relayed.controllerSide.transport_kind, "official_relay", JSON.stringify(relayed.controllerSide.transport_kind));
  assert.ok(relayed.controllerSide.addr.startsWith(`${ctx.cloud.info.relay_url}/v1/relay/`), "the session runs through the cloud's relay");
  assert.equal(relayed.hostSide.is_relay, true, JSON.stringify(relayed.hostSide));
  assert.ok((await cloudRequests(/^POST \/v1\/mesh\/relay\/session/)).length > relaySessionsBefore, "the controller asked the cloud for a relay session");
  await page.getByTestId("nav-devices").click();
  await connected.waitFor({ timeout: 30_000 });
  // The relay's join token stays on the native side: neither the session's record nor the
  // page shows it.
  assert.ok(!relayed.controllerSide.addr.includes("?"), relayed.controllerSide.addr);
  assert.ok(!(await page.content()).includes("token="), "no join token in the page");
  await saveScreenshot(page, "account-road-relay");

  // The host signs its account out: its controllers are sent away with the reason, which
  // the controller's native side reports with the host's kick, and the page ends the
  // session with the kick's message.
  const mark = ctx.controller.lines.length;
  const signedOut = await host.invoke("sign_out_account", {});
  assert.equal(signedOut.signed_in, false);
  const KICKED = "tavo-remote: event remote-host-kicked-by-peer ";
  const kicked = await waitFor(
    () => ctx.controller.lines.slice(mark).find((l) => l.startsWith(KICKED) || l.includes("event remote-host-transport-dropped")),
    30_000,
    "the controller's session ended",
  );
  assert.ok(kicked.startsWith(KICKED), `the host's kick, not a dropped transport: ${kicked}`);
  assert.deepEqual(JSON.parse(kicked.slice(KICKED.length)), { host_id: hostId, reason: "account_signed_out" });
  await page.getByTestId("toast").filter({ hasText: "The host user disconnected this remote control session" }).waitFor({ timeout: 30_000 });
  await connected.waitFor({ state: "detached", timeout: 30_000 });
  assert.deepEqual(await invoke("list_connected_hosts"), []);
  const hostStatus = await host.invoke("get_agent_host_status", {});
  assert.equal(hostStatus.last_disconnect_reason, "account_signed_out");
  assert.equal(hostStatus.active_controllers.length, 0);
  await saveScreenshot(page, "account-road-signed-out");
});

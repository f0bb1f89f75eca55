// The account across a restart of the real program, against the test cloud: a trusted
// session comes back from the data folder alone (signed in, host bound to the account, its
// agent online at the cloud again, no sign-in request); a temporary one leaves nothing
// behind and the next start is signed out and unbound; an account record that still says
// "temporary" at start wipes the stored session even while its lease is in force.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startProgram, testEnvironment, waitFor } from "../browser/appHarness.mjs";
import { cloudControl, cloudPost, startTestCloud as startCloud, writeCloudConfig } from "../browser/testCloud.mjs";

const EMAIL = "restart@example.test";
const PASSWORD = "Restart-Horse-9";
const NAME = "Restart Owner";

const ctx = { cloud: null, dir: null, config: null, userId: null, running: new Set(), folders: [] };

/// The cloud's control port: its record and its own view of the signalling sessions.
const control = (method, path, body) => cloudControl(ctx.cloud.info, method, path, body);

const signalRecord = (deviceId) => control("GET", `/signal/record?device_id=${encodeURIComponent(deviceId)}`);
const registrations = (record) => record.messages.filter((m) => JSON.parse(m).type === "register_device").length;
const requestTargets = async () => (await control("GET", "/requests")).requests.map((r) => `${r.method} ${r.target}`);
/// Any request that signs in or renews a session, whichever road it takes.
const SIGN_IN = /\/v1\/auth\/(login|register|refresh|qr|app-sso)|\/v1\/mesh\/devices\/enroll/;

/// A data folder that outlives the programs started over it (removed at the end).
function dataFolder(name) {
  const dir = mkdtempSync(join(tmpdir(), `tavo-restart-${name}-`));
  ctx.folders.push(dir);
  return dir;
}

async function start(name, dataDir) {
  const { bin } = testEnvironment();
  const program = await startProgram({ bin, page: false, name, dataDir, args: ["--cloud-config", ctx.config] });
  ctx.running.add(program);
  return program;
}

async function stop(program) {
  ctx.running.delete(program);
  await program.stop();
}

/// Stops the program and waits until the cloud has seen its agent go.
async function stopAndGoOffline(program, deviceId) {
  await stop(program);
  await waitFor(async () => !(await signalRecord(deviceId)).connected, 30_000, "the cloud saw the agent go");
}

/// Waits until the cloud holds a live, registered session of the device that registered
/// after `earlier` registrations.
async function waitOnline(deviceId, earlier) {
  return waitFor(
    async () => {
      const record = await signalRecord(deviceId);
      return record.connected && registrations(record) > earlier ? record : null;
    },
    30_000,
    "the cloud sees the agent online",
  );
}

const storedFile = (dataDir, name) => JSON.parse(readFileSync(join(dataDir, name), "utf8"));

/// What a start without a session shows: signed out, the host bound to nobody, no session
/// file, and an account record of the signed-out default.
async function assertSignedOutAndUnbound(program, data) {
  const view = await program.invoke("get_account_session");
  assert.equal(view.signed_in, false);
  assert.equal(view.email ?? null, null);
  assert.equal(view.lease ?? null, null);
  assert.equal((await program.invoke("get_agent_host_status")).bound_account_user_id, null);
  assertNothingStored(data);
}

/// A start over `data` that finds no session: signed out and unbound, and nothing of the
/// old session reaches the cloud (no request at all, no agent).
async function restartSignedOut(name, data, deviceId) {
  await control("POST", "/requests/clear");
  const program = await start(name, data);
  await assertSignedOutAndUnbound(program, data);
  assert.deepEqual(await requestTargets(), [], "a signed-out start calls no cloud");
  assert.equal((await signalRecord(deviceId)).connected, false);
  await stop(program);
}

/// The data folder holds nothing of a session: no session file, the signed-out record.
function assertNothingStored(data) {
  assert.equal(existsSync(join(data, "cloud_session.json")), false);
  const stored = storedFile(data, "account.json");
  assert.equal(stored.signed_in, false);
  assert.equal(stored.trust_mode, "trusted");
  assert.equal(stored.lease ?? null, null);
}

before(async () => {
  const cloudBin = process.env.TAVO_TEST_CLOUD_BIN;
  assert.ok(cloudBin, "TAVO_TEST_CLOUD_BIN names the test cloud program (ctest sets it)");
  ctx.dir = mkdtempSync(join(tmpdir(), "tavo-account-restart-"));
  ctx.cloud = await startCloud(cloudBin, ctx.dir);
  ctx.userId = (await control("POST", "/accounts", { email: EMAIL, password: PASSWORD, display_name: NAME })).user_id;
  ctx.config = writeCloudConfig(ctx.dir, ctx.cloud.info);
});

after(async () => {
  for (const program of ctx.running) await program.stop().catch(() => {});
  await ctx.cloud?.stop();
  for (const dir of [...ctx.folders, ctx.dir]) if (dir) rmSync(dir, { recursive: true, force: true });
});

test("a trusted session survives a restart: signed in and bound without any sign-in request, its agent online again", async () => {
  const data = dataFolder("trusted");
  const first = await start("trusted-first", data);
  const signedIn = await first.invoke("sign_in_avantis_account", { email: EMAIL, password: PASSWORD, displayName: null, mode: "login", cloudUrl: null });
  assert.equal(signedIn.signed_in, true);
  assert.equal(signedIn.trust_mode, "trusted");
  const deviceId = signedIn.device_id;
  // The password sign-in itself binds nothing; the restart binds from the verified lease.
  assert.equal((await first.invoke("get_agent_host_status")).bound_account_user_id, null);
  const before = registrations(await waitOnline(deviceId, 0));
  assert.ok(existsSync(join(data, "cloud_session.json")), "a trusted session is kept for the next start");

  await stopAndGoOffline(first, deviceId);
  await control("POST", "/requests/clear");
  const second = await start("trusted-second", data);

  const view = await second.invoke("get_account_session");
  assert.equal(view.signed_in, true);
  assert.equal(view.email, EMAIL);
  assert.equal(view.trust_mode, "trusted");
  assert.equal(view.device_id, deviceId);
  assert.equal(view.cloud_url, ctx.cloud.info.base_url);
  assert.equal(view.lease?.user_id, ctx.userId);
  assert.equal(view.cloud_error ?? null, null);
  assert.equal((await second.invoke("get_agent_host_status")).bound_account_user_id, ctx.userId);
  await waitOnline(deviceId, before);
  const targets = await requestTargets();
  assert.deepEqual(targets.filter((t) => SIGN_IN.test(t)), [], "the restored session signs in nowhere");
  assert.ok(targets.some((t) => t.startsWith("GET /v1/signal")), `the agent connected with its stored token: ${targets}`);
  await waitFor(async () => (await second.invoke("get_account_session")).cloud_online, 30_000, "the account card says online");

  // The account's directory, as another device of the account sees it, lists it online.
  const other = await start("trusted-other", dataFolder("other"));
  assert.equal(
    (await other.invoke("sign_in_avantis_account", { email: EMAIL, password: PASSWORD, displayName: null, mode: "login", cloudUrl: null })).signed_in,
    true,
  );
  await waitFor(
    async () => {
      const nodes = await other.invoke("list_cloud_mesh_nodes");
      return nodes.some((n) => n.device_id === deviceId && n.online);
    },
    30_000,
    "the restarted device listed online in the account's directory",
  );
  await stop(other);

  // An account record that still says "temporary" at start (one written before the restart
  // finished its work): the stored session goes with it, though its lease is in force.
  await stopAndGoOffline(second, deviceId);
  const account = storedFile(data, "account.json");
  writeFileSync(join(data, "account.json"), JSON.stringify({ ...account, signed_in: true, trust_mode: "temporary" }));
  await restartSignedOut("trusted-reset", data, deviceId);
});

test("a temporary session ends with the program: nothing is stored, the next start is signed out and unbound", async () => {
  const data = dataFolder("temporary");
  const first = await start("temporary-first", data);
  const started = await first.invoke("start_control_app_sso_login", { providerHint: null, cloudUrl: null });
  const approved = await cloudPost(ctx.cloud.info, `/v1/test/app-sso/${encodeURIComponent(started.ticket_id)}/approve`, {
    email: EMAIL,
    password: PASSWORD,
    trust_mode: "temporary",
    idle_timeout_mins: 10,
  });
  assert.equal(approved.status, 200, approved.body);
  const done = await waitFor(
    async () => {
      const view = await first.invoke("poll_control_app_sso_login", { ticketId: started.ticket_id });
      return view.session?.signed_in ? view : null;
    },
    30_000,
    "the approved sign-in activated",
  );
  assert.equal(done.session.trust_mode, "temporary");
  const deviceId = done.session.device_id;
  // Signed in for this run: bound and online, while the data folder holds nothing of it.
  assert.equal((await first.invoke("get_account_session")).signed_in, true);
  assert.equal((await first.invoke("get_agent_host_status")).bound_account_user_id, ctx.userId);
  await waitOnline(deviceId, 0);
  assertNothingStored(data);

  await stopAndGoOffline(first, deviceId);
  await restartSignedOut("temporary-second", data, deviceId);
});

// The private-cloud settings and the update dialog against real peers: the test cloud's
// self-hosted relay as the private node (its directory lists the devices announced on it),
// a second program set to the same node, and releases the test cloud serves as the test
// sets them.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { request } from "node:https";
import { after, before, test } from "node:test";
import { openSettings, saveScreenshot, startProgram, testEnvironment, waitFor } from "../browser/appHarness.mjs";
import { cloudControl, startCloudPage } from "../browser/testCloud.mjs";

const NODE_KEY = "private-node-key-5f2c9a71";
const MARKED_PEER = { id: "peer-with-markup", name: '<img src="x" onerror="window.__nameRan = 1"><b>Kitchen</b> PC' };
const PRODUCT = { product: "tavo-remote", platform: "ios" };

const ctx = {};

/// A call of the cloud's control port (GET without a body); a refusal fails the test.
const control = (path, body) => cloudControl(ctx.cloud.info, body === undefined ? "GET" : "POST", path, body);

/// The requests the cloud recorded whose target begins with `prefix`.
async function cloudRequests(prefix) {
  return (await control("/requests")).requests.filter((r) => r.target.startsWith(prefix));
}

/// A POST to the private node (the relay's own certificate, from the cloud's CA) with its key.
function nodePost(path, body) {
  const url = new URL(path, ctx.cloud.info.self_hosted_relay_url.replace(/^wss:/, "https:"));
  const payload = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = request(
      url,
      {
        method: "POST",
        ca: readFileSync(ctx.cloud.info.ca_file),
        headers: { "content-type": "application/json", "content-length": Buffer.byteLength(payload), "x-tavo-relay-key": NODE_KEY },
        timeout: 10_000,
      },
      (res) => {
        let text = "";
        res.on("data", (c) => (text += c));
        res.on("end", () => resolve({ status: res.statusCode, body: text }));
      },
    );
    req.on("timeout", () => req.destroy(new Error(`${path}: no answer within 10 s`)));
    req.on("error", reject);
    req.end(payload);
  });
}

before(async () => {
  Object.assign(ctx, await startCloudPage({ name: "panels-page", cloudArgs: ["--self-hosted-relay", NODE_KEY] }));
  assert.match(ctx.cloud.info.self_hosted_relay_url, /^wss:\/\//);
});

after(async () => {
  await ctx.stop?.();
});

const invoke = (command, args = {}) => ctx.invoke(command, args);

/// Holds the native answer to the page's next call of `command` until `release()`, which
/// hands it to the page and answers its JSON; resolves once the call was made.
async function holdNextAnswer(page, command) {
  let held;
  const caught = new Promise((resolve) => {
    void page.route(
      `**/__tavo/invoke/${command}`,
      async (route) => {
        const response = await route.fetch();
        held = { route, response };
        resolve();
      },
      { times: 1 },
    );
  });
  let timer;
  const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`no ${command} within 15 s`)), 15_000)));
  await Promise.race([caught, late]).finally(() => clearTimeout(timer));
  return {
    release: async () => {
      const body = await held.response.json();
      await held.route.fulfill({ response: held.response });
      return body;
    },
  };
}

/// Lets the page take in what has arrived and paint it.
const settled = (page) =>
  page.evaluate(() => new Promise((resolve) => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(resolve)), 0)));

/// Everything the page holds that a secret could hide in: its texts, every attribute's
/// value and its storage.
const pageText = (page) =>
  page.evaluate(() => {
    const parts = [document.documentElement.textContent ?? ""];
    for (const element of document.querySelectorAll("*")) {
      for (const attribute of element.attributes) parts.push(attribute.value);
    }
    return parts.join("\n") + JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage });
  });

test("private cloud: the node set with its key (never kept in the page), a device announced on it listed in the settings and the devices, a wrong key refused, clear empties both", async () => {
  const { page } = ctx.browser;
  const nodeUrl = ctx.cloud.info.self_hosted_relay_url;
  await openSettings(page, "connections");
  await page.getByTestId("private-cloud-addr").fill(nodeUrl);
  await page.getByTestId("private-cloud-key").fill(NODE_KEY);
  await page.getByTestId("private-cloud-set").click();
  const node = page.getByTestId("private-cloud-node");
  await node.filter({ hasText: nodeUrl }).waitFor({ timeout: 30_000 });
  assert.match(await node.textContent(), /key stored/);
  assert.equal(await page.getByTestId("private-cloud-key").inputValue(), "");
  // The form empties once the devices were read again with the node.
  await waitFor(async () => (await page.getByTestId("private-cloud-addr").inputValue()) === "", 15_000, "the form emptied");
  const status = await invoke("get_private_cloud_config");
  assert.equal(status.enabled, true);
  assert.equal(status.has_key, true);
  assert.ok((await page.getByTestId("private-cloud-code").textContent()).includes(status.peer_code));
  assert.ok(!JSON.stringify(status).includes(NODE_KEY));
  assert.ok(!(await pageText(page)).includes(NODE_KEY), "the key never reaches the page");

  // A second program on the same node: bound to the node's private scope. This platform's
  // programs never run the standby worker that would announce them, so the device is
  // announced on the node here with what that worker sends.
  const { bin } = testEnvironment();
  const other = await startProgram({ bin, page: false, name: "panels-peer", args: ["--cloud-config", ctx.config] });
  try {
    const otherStatus = await other.invoke("set_private_cloud_config", { nodeAddr: nodeUrl, accessKey: NODE_KEY });
    assert.equal(otherStatus.enabled, true);
    const host = await other.invoke("get_agent_host_status");
    assert.match(host.bound_account_user_id ?? "", /^private:/);
    assert.equal(host.self_hosted_security_enforced, true);
    const announced = await nodePost("/v1/self-hosted/announce", {
      device_id: otherStatus.device_id,
      peer_code: otherStatus.peer_code,
      display_name: host.host_name,
      os_platform: "ios",
      node_kind: "tavo_vm_instance",
      trp_port: host.trp_port,
      lan_addrs: [],
      requires_pin: true,
      targets: [],
    });
    assert.equal(announced.status, 200, announced.body);
    // A name as another device may give itself: shown as text wherever it appears.
    const marked = await nodePost("/v1/self-hosted/announce", {
      device_id: MARKED_PEER.id,
      peer_code: "100200300",
      display_name: MARKED_PEER.name,
      os_platform: "linux",
      node_kind: "linux_desktop",
      trp_port: 0,
      lan_addrs: [],
      requires_pin: true,
      targets: [],
    });
    assert.equal(marked.status, 200, marked.body);

    // The page's own refresh finds them.
    const peerRow = page.getByTestId("private-cloud-peer").filter({ hasText: host.host_name });
    await peerRow.waitFor({ timeout: 30_000 });
    await page.getByTestId("private-cloud-peers").filter({ hasText: "Peers: 2" }).waitFor();
    assert.deepEqual(await page.getByTestId("private-cloud-peer").locator(".host-name").allTextContents(), [host.host_name, MARKED_PEER.name]);
    const peers = await invoke("list_private_cloud_peers");
    assert.deepEqual(peers.map((p) => p.device_id), [otherStatus.device_id, MARKED_PEER.id]);
    assert.equal(peers[0].user_id, host.bound_account_user_id, "the same key gives the same private scope");
    assert.equal(peers[0].public_key_hex ?? null, null);

    // The devices section merges the peer into the account's devices.
    await page.getByTestId("nav-devices").click();
    const row = page.locator(`[data-testid="account-host"][data-host-id="${otherStatus.device_id}"]`);
    await row.waitFor({ timeout: 15_000 });
    const details = await row.textContent();
    assert.ok(details.includes(host.host_name) && details.includes("private cloud"), details);
    const markedRow = page.locator(`[data-testid="account-host"][data-host-id="${MARKED_PEER.id}"]`);
    assert.equal(await markedRow.locator(".host-name").textContent(), MARKED_PEER.name);
    assert.equal(await page.locator("img, b").count(), 0);
    assert.equal(await page.evaluate(() => window.__nameRan ?? null), null);
    await saveScreenshot(page, "account-panels-private-peer");

    // A wrong key is refused with the node's answer and nothing changes.
    await openSettings(page, "connections");
    await page.getByTestId("private-cloud-addr").fill(nodeUrl);
    await page.getByTestId("private-cloud-key").fill("wrong-key-00000000");
    await page.getByTestId("private-cloud-set").click();
    await page.getByTestId("toast").filter({ hasText: "The private cloud node refused this access key" }).waitFor();
    assert.equal(await page.getByTestId("private-cloud-key").inputValue(), "");
    const pageNow = await pageText(page);
    assert.ok(!pageNow.includes("wrong-key-00000000") && !pageNow.includes(NODE_KEY), "no key reaches the page");
    const kept = await invoke("get_private_cloud_config");
    assert.deepEqual(kept, status);
    assert.equal(await peerRow.count(), 1);

    // Clear, while a refresh that read the node before is still on its way: the status
    // says off and the peers go from the settings and the devices, and stay gone.
    const stale = await holdNextAnswer(page, "get_private_cloud_config");
    await page.getByTestId("private-cloud-clear").click();
    await page.getByTestId("private-cloud-node").waitFor({ state: "detached" });
    assert.equal((await stale.release()).enabled, true, "the held answer is from before the clear");
    await settled(page);
    assert.equal(await page.getByTestId("private-cloud-node").count(), 0, "a refresh from before the clear changes nothing");
    assert.equal(await page.getByTestId("private-cloud-peer").count(), 0);
    assert.match(await page.getByTestId("private-cloud-card").textContent(), /No private cloud node set/);
    assert.equal((await invoke("get_private_cloud_config")).enabled, false);
    assert.deepEqual(await invoke("list_private_cloud_peers"), []);
    await page.getByTestId("nav-devices").click();
    assert.equal(await page.getByTestId("account-devices").count(), 0);
    assert.equal(await row.count(), 0);

    // Changed behind the page's back (another window, a command of the agent bridge): the
    // shown settings follow within their refresh period.
    await openSettings(page, "connections");
    await invoke("set_private_cloud_config", { nodeAddr: nodeUrl, accessKey: NODE_KEY });
    await page.getByTestId("private-cloud-node").filter({ hasText: nodeUrl }).waitFor({ timeout: 15_000 });
    await invoke("clear_private_cloud_config");
    await page.getByTestId("private-cloud-node").waitFor({ state: "detached", timeout: 15_000 });
  } finally {
    await other.stop();
  }
});

const SHA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const NOTES = {
  title: "<script>window.__notesRan = 1</script>What is new",
  items: ['<b>Faster</b> relays & "quotes"', '<img src="x" onerror="window.__notesRan = 2">Safer sign-in'],
};

function release(version, downloadUrl = `https://downloads.example.test/tavo-remote-${version}.ipa`) {
  return {
    version,
    publishedAt: "2026-12-01T08:00:00Z",
    fileName: `tavo-remote-${version}.ipa`,
    fileSizeBytes: 52_428_800,
    sha256: SHA,
    downloadUrl,
  };
}

async function publish(version, downloadUrl) {
  await control("/release", { ...PRODUCT, release: release(version, downloadUrl) });
}

const openedAddresses = () => (existsSync(ctx.openerLog) ? readFileSync(ctx.openerLog, "utf8").split("\n").filter(Boolean) : []);

/// Reloads the page and resolves once its start's update check has answered and the page
/// has painted what it made of it.
async function reloadThroughCheck(page) {
  const checked = page.waitForResponse((r) => r.url().endsWith("/__tavo/invoke/check_app_update"), { timeout: 60_000 });
  await page.reload();
  await (await checked).finished();
  await page.getByTestId("app-version").waitFor();
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

test("update dialog: version, size and SHA-256 of the check, notes with markup as plain text, no manifest asked; Later skips that version across a reload", async () => {
  const { page } = ctx.browser;
  await control("/changelogs", {
    product: PRODUCT.product,
    items: ["9.9.0", "9.9.1", "9.9.2"].map((version) => ({
      version: `v${version}`,
      date: "2026-12-01",
      product: PRODUCT.product,
      title_zh: NOTES.title,
      title_en: NOTES.title,
      items_zh: NOTES.items,
      items_en: NOTES.items,
    })),
  });
  await publish("9.9.0");
  await control("/requests/clear", {});
  await reloadThroughCheck(page);
  const dialog = page.getByTestId("update-dialog");
  await dialog.waitFor();
  const shown = await page.getByTestId("update-version").textContent();
  assert.match(await page.getByTestId("update-size").textContent(), /50\.0 MB/);
  assert.ok((await page.getByTestId("update-sha256").textContent()).includes(SHA));
  const lines = await page.getByTestId("update-notes").locator("li").allTextContents();
  assert.deepEqual(lines, [NOTES.title, ...NOTES.items]);
  assert.equal(await dialog.locator("script, img, b").count(), 0, "the notes' markup is text");
  assert.equal(await page.evaluate(() => window.__notesRan ?? null), null);
  // One way on: the release's download page. No interface bundle, no patch, no manifest.
  assert.deepEqual(await dialog.locator("button").evaluateAll((b) => b.map((e) => e.dataset.testid)), ["update-install", "update-later"]);
  assert.deepEqual(await cloudRequests("/v1/releases/ota-manifest"), []);
  assert.equal((await cloudRequests("/v1/releases/latest?")).length, 1);
  await saveScreenshot(page, "account-panels-update");

  await page.getByTestId("update-later").click();
  await dialog.waitFor({ state: "detached" });
  await reloadThroughCheck(page);
  assert.equal(await dialog.count(), 0, "a skipped version is not offered again");
  assert.equal((await cloudRequests("/v1/releases/latest?")).length, 2);
  // What the dialog showed is the native view's.
  const view = await invoke("check_app_update");
  assert.equal(view.has_update, true, "the cloud still offers it");
  assert.equal(view.latest_version, "9.9.0");
  assert.equal(view.update_mode, "full_installer");
  assert.equal(view.file_size_bytes, 52_428_800);
  assert.equal(view.sha256, SHA);
  assert.equal(shown, `Version 9.9.0 (now ${view.current_version})`);
});

test("update dialog: an address the native side will not open is refused with its text, and the page opens nothing itself", async () => {
  const { page, context } = ctx.browser;
  const plain = "http://downloads.example.test/tavo-remote-9.9.1.ipa";
  await publish("9.9.1", plain);
  await reloadThroughCheck(page);
  const dialog = page.getByTestId("update-dialog");
  await dialog.waitFor();
  assert.match(await page.getByTestId("update-version").textContent(), /9\.9\.1/);
  const before = openedAddresses();
  await page.getByTestId("update-install").click();
  await page.getByTestId("toast").filter({ hasText: "refusing to open non-HTTPS or malformed external URL" }).waitFor();
  // The offer stays, to be tried again or put off.
  assert.equal(await page.getByTestId("update-install").isEnabled(), true);
  assert.deepEqual(openedAddresses(), before);
  assert.equal(context.pages().length, 1, "no window of the page's own");
  await page.getByTestId("update-later").click();
  await dialog.waitFor({ state: "detached" });
});

test("update dialog: install asks the native side, which opens the download page itself; without progress for 20 s the error stage shows meanwhile", async () => {
  const { page } = ctx.browser;
  // A newer version than the skipped one is offered again.
  await publish("9.9.2");
  await reloadThroughCheck(page);
  const dialog = page.getByTestId("update-dialog");
  await dialog.waitFor();
  assert.match(await page.getByTestId("update-version").textContent(), /9\.9\.2/);

  // The install then makes a check of its own (the page's was superseded by one that
  // offered nothing), and the cloud takes its time over it.
  await publish("0.0.1");
  assert.equal((await invoke("check_app_update")).has_update, false);
  await publish("9.9.2");
  await control("/script", {
    route: "GET /v1/releases/latest",
    replies: [{ status: 200, headers: [["Content-Type", "application/json"]], body: JSON.stringify(release("9.9.2")), delay_ms: 6_000 }],
  });
  await control("/requests/clear", {});

  await page.clock.install();
  const asked = page.waitForRequest((r) => r.url().endsWith("/__tavo/invoke/download_and_install_app_update"));
  await page.getByTestId("update-install").click();
  await asked;
  assert.equal(await page.getByTestId("update-install").isDisabled(), true);
  await page.clock.runFor(19_000);
  assert.equal(await page.getByTestId("update-progress").count(), 0);
  await page.clock.runFor(1_000);
  await page.getByTestId("update-progress").filter({ hasText: "The update did not go through" }).waitFor({ timeout: 5_000 });

  // The answer: the page was opened by the native side, the dialog says so and closes.
  const url = release("9.9.2").downloadUrl;
  await page.getByTestId("toast").filter({ hasText: `Download page opened: ${url}` }).waitFor({ timeout: 30_000 });
  await dialog.waitFor({ state: "detached" });
  // The opener runs beside the answer: its record may follow the toast.
  await waitFor(() => openedAddresses().includes(url), 15_000, "the download page opened");
  assert.deepEqual(openedAddresses().filter((a) => !a.startsWith("https://")), [], "the refused address was never opened");
  const checks = await cloudRequests("/v1/releases/latest?");
  assert.equal(checks.length, 1);
  assert.equal(checks[0].scripted, true);
  assert.deepEqual(await cloudRequests("/v1/releases/ota-manifest"), []);
});

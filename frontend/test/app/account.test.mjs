// The account screens against the real program and the test cloud: password sign-in (a
// refusal shown, the password never kept in the form), the account card and the account's
// devices, sign-out, and single sign-on completed at the cloud's test route while the page
// polls under Playwright's clock.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { openPage, openSettings, saveScreenshot, startHost, startProgram, testEnvironment, waitFor } from "../browser/appHarness.mjs";
import { cloudPost as postToCloud, signInOnPage, startCloudPage } from "../browser/testCloud.mjs";

const EMAIL = "owner@example.test";
const PASSWORD = "Correct-Horse-7";
const NAME = "Owner Of Things";

const ctx = { cloud: null, program: null, browser: null, dir: null, openerLog: null };

/// A POST to the cloud's plain listener (its test routes).
const cloudPost = (path, body) => postToCloud(ctx.cloud.info, path, body);

before(async () => {
  Object.assign(ctx, await startCloudPage({ name: "account-page", cloudArgs: ["--account", `${EMAIL}:${PASSWORD}:${NAME}`] }));
});

after(async () => {
  await ctx.stop?.();
});

const invoke = (command, args = {}) => ctx.invoke(command, args);

/// This device's stored session (its tokens sealed with the data folder's own key) given to a
/// second program: its lease names the first device, so the second starts signed in but
/// unbound, and its account card says why as text. The second knows the same cloud key at
/// an address where nothing answers, so no cloud decides about it meanwhile.
async function sessionOnAnotherDevice() {
  const { bin, chromiumPath } = testEnvironment();
  const data = mkdtempSync(join(tmpdir(), "tavo-other-device-"));
  chmodSync(data, 0o700);
  const base = ctx.cloud.info.base_url;
  const nowhere = "https://127.0.0.1:9";
  for (const name of ["account.json", "cloud_session.json", "cloud_authority_pubkey.txt", ".host_pin_master.key"]) {
    const from = join(ctx.program.dataDir, name);
    if (!existsSync(from)) continue;
    writeFileSync(join(data, name), readFileSync(from, "latin1").split(base).join(nowhere), { encoding: "latin1", mode: 0o600 });
  }
  const config = join(data, "..", `${data.split("/").pop()}-cloud.json`);
  writeFileSync(
    config,
    JSON.stringify({
      official_api_url: nowhere,
      official_cloud_url: nowhere,
      official_rc_centre_url: nowhere,
      control_centre_origin: nowhere,
      authority_pubkey_hex: ctx.cloud.info.authority_pubkey_hex,
    }),
    { mode: 0o600 },
  );
  const other = await startProgram({ bin, name: "other-device", dataDir: data, args: ["--cloud-config", config] });
  const browser = await openPage(other.url, chromiumPath);
  try {
    const { page } = browser;
    await openSettings(page, "account");
    const reason = page.getByTestId("account-cloud-error");
    await reason.waitFor({ timeout: 30_000 });
    // The reason is the native side's, shown verbatim as text: the lease's refusal at start,
    // until the agent has a failure of its own to report (here: no cloud answers).
    const shown = await waitFor(async () => {
      const view = await page.evaluate(() => window.__TAVO_SHELL__.invoke("get_account_session", {}));
      const text = await reason.textContent();
      return view.signed_in && text === view.cloud_error ? text : null;
    }, 15_000, "the card shows the native reason");
    assert.match(shown, /^(LEASE_INVALID: |signal connect failed)/);
    assert.equal(await page.getByTestId("account-name").textContent(), NAME);
    const status = await page.evaluate(() => window.__TAVO_SHELL__.invoke("get_agent_host_status", {}));
    assert.equal(status.bound_account_user_id, null, "a lease for another device binds nothing");
    await saveScreenshot(page, "account-lease-invalid");
  } finally {
    await browser.close().catch(() => {});
    await other.stop();
  }
}

test("password sign-in: a refusal is shown, the password never stays in the form, the account and its devices show, sign-out returns", async () => {
  const { page } = ctx.browser;
  await openSettings(page, "account");
  await page.getByTestId("sign-in-email").fill(EMAIL);
  await page.getByTestId("sign-in-password").fill("wrong-password-1");
  await page.getByTestId("sign-in-submit").click();
  await page.getByTestId("toast").first().waitFor();
  assert.equal(await page.getByTestId("sign-in-password").inputValue(), "");
  assert.equal((await invoke("get_account_session")).signed_in, false);

  // Every text the cloud line shows from the sign-in on, in order.
  await page.evaluate(() => {
    const shown = (window.__cloudLineTexts = []);
    const note = () => {
      const text = document.querySelector('[data-testid="account-cloud"]')?.textContent;
      if (text && shown.at(-1) !== text) shown.push(text);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await page.getByTestId("sign-in-password").fill(PASSWORD);
  await page.getByTestId("sign-in-submit").click();
  await page.getByTestId("account-name").filter({ hasText: NAME }).waitFor();
  assert.equal(await page.getByTestId("account-email").textContent(), EMAIL);
  assert.match(await page.getByTestId("account-cloud").textContent(), new RegExp(ctx.cloud.info.base_url.replace(/[.:/]/g, "\\$&")));
  assert.equal(await page.getByTestId("sign-in-form").count(), 0);
  // Just signed in, the agent is still reaching the cloud: that is what the card says until
  // it is connected, never that it is not.
  await page.getByTestId("account-cloud").filter({ hasText: /· Connected to the cloud$/ }).waitFor({ timeout: 30_000 });
  const lines = await page.evaluate(() => window.__cloudLineTexts);
  assert.ok(lines.every((line) => !/Not connected/.test(line)), JSON.stringify(lines));

  await sessionOnAnotherDevice();

  // The account's directory lists this device itself once its agent is known to the cloud.
  await page.getByTestId("nav-devices").click();
  await page.getByTestId("account-devices").waitFor();
  await waitFor(async () => (await page.getByTestId("account-host").count()) > 0, 30_000, "the account's devices listed");
  await saveScreenshot(page, "account-devices");

  await openSettings(page, "account");
  await page.getByTestId("account-sign-out").click();
  await page.getByTestId("sign-in-form").waitFor();
  assert.equal((await invoke("get_account_session")).signed_in, false);
  await page.getByTestId("nav-devices").click();
  assert.equal(await page.getByTestId("account-devices").count(), 0);
});

/// The cloud's record of requests whose target names a QR sign-in.
async function cloudQrRequests() {
  const response = await fetch(`http://127.0.0.1:${ctx.cloud.info.control_port}/requests`);
  return (await response.json()).requests.filter((r) => /qr/i.test(r.target));
}

async function signInThroughForm(page) {
  await signInOnPage(page, { email: EMAIL, password: PASSWORD });
  await page.getByTestId("account-name").filter({ hasText: NAME }).waitFor();
}

test("this computer's sign-in code is drawn as a picture that zbar reads back as its link", async () => {
  const { page } = ctx.browser;
  await openSettings(page, "account");
  await page.getByTestId("sign-in-qr").click();
  const wait = page.getByTestId("sign-in-wait-desktop-qr");
  const picture = wait.getByTestId("desktop-qr-picture");
  await picture.waitFor({ timeout: 30_000 });
  const link = await wait.getByTestId("desktop-qr-uri").textContent();
  assert.match(link, /^tavoremote:\/\/qrlogin\?/);
  await saveScreenshot(page, "account-desktop-qr");

  // What a person sees: a screenshot of the picture, read by the program's zbar decoder.
  const shot = await picture.screenshot();
  const read = await page.evaluate(async (bytes) => {
    const bitmap = await createImageBitmap(new Blob([new Uint8Array(bytes)], { type: "image/png" }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext("2d");
    context.drawImage(bitmap, 0, 0);
    const rgba = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
    let binary = "";
    for (let i = 0; i < rgba.length; i += 0x8000) binary += String.fromCharCode(...rgba.subarray(i, i + 0x8000));
    return window.__TAVO_SHELL__.invoke("decode_qr_rgba_frame", { width: bitmap.width, height: bitmap.height, rgbaBase64: btoa(binary) });
  }, [...shot]);
  assert.equal(read, link);
  await page.getByTestId("sign-in-cancel").click();
  await wait.waitFor({ state: "detached" });
});

test("a computer's sign-in code is shown with its cloud and confirmed only after the user chose how; another cloud's code warns and calls no cloud", async () => {
  const { page } = ctx.browser;
  const { bin } = testEnvironment();
  const desktop = await startProgram({ bin, page: false, name: "qr-desktop", args: ["--cloud-config", join(ctx.dir, "cloud.json")] });
  try {
    await signInThroughForm(page);
    const start = await desktop.invoke("start_desktop_qr_login", { cloudUrl: null });
    assert.match(start.qr_uri, /^tavoremote:\/\/qrlogin\?/);

    // No camera here: the scanner says so in place of the picture. Text that is no
    // sign-in code is answered, not dropped.
    await page.getByTestId("scan-camera").click();
    await page.getByTestId("scan-camera-failed").waitFor({ timeout: 15_000 });
    await page.getByTestId("scan-camera").click();
    await page.getByTestId("scan-code").fill("https://example.test/not-a-code");
    await page.getByTestId("scan-submit").click();
    await page.getByTestId("toast").filter({ hasText: "This is not a computer's sign-in code" }).waitFor();

    // A code naming another cloud: the warning, and no call to any cloud about it.
    const foreign = start.qr_uri.replace(/&cloud=[^&]*/, `&cloud=${encodeURIComponent("https://other-cloud.example.test")}`);
    await fetch(`http://127.0.0.1:${ctx.cloud.info.control_port}/requests/clear`, { method: "POST" });
    await page.getByTestId("scan-code").fill(foreign);
    await page.getByTestId("scan-submit").click();
    await page.getByTestId("scan-other-cloud").waitFor();
    assert.match(await page.getByTestId("scan-desktop-cloud").textContent(), /other-cloud\.example\.test/);
    assert.deepEqual(await cloudQrRequests(), []);
    await page.getByTestId("scan-decline").click();

    // The account's own cloud: shown with the desktop's name and platform, nothing
    // confirmed until a trust mode is chosen and confirm pressed.
    await page.getByTestId("scan-code").fill(start.qr_uri);
    await page.getByTestId("scan-submit").click();
    await page.getByTestId("scan-own-cloud").waitFor();
    assert.match(await page.getByTestId("scan-desktop-platform").textContent(), /ios/);
    assert.equal(await page.getByTestId("scan-confirm-submit").isDisabled(), true);
    const before = await desktop.invoke("poll_desktop_qr_login", { qrId: start.qr_id });
    assert.notEqual(before.status, "confirmed");
    await page.getByTestId("scan-trust-temporary").check();
    await page.getByTestId("scan-idle").fill("15");
    await page.getByTestId("scan-confirm-submit").click();
    await page.getByTestId("scan-confirm").waitFor({ state: "detached", timeout: 30_000 });
    const confirmed = await waitFor(async () => {
      const view = await desktop.invoke("poll_desktop_qr_login", { qrId: start.qr_id });
      return view.status === "confirmed" && view.session?.signed_in ? view : null;
    }, 30_000, "the computer signed in");
    assert.equal(confirmed.session.email, EMAIL);
    assert.equal(confirmed.session.trust_mode, "temporary");
  } finally {
    await desktop.stop();
  }
  await page.getByTestId("account-sign-out").click();
  await page.getByTestId("sign-in-form").waitFor();
});

test("QR with a camera: the code a computer shows, read through the page's scanner and the native decoder, is confirmed only by the user", async () => {
  const { bin, chromiumPath } = testEnvironment();
  const config = join(ctx.dir, "cloud.json");
  const desktop = await startProgram({ bin, page: false, name: "camera-desktop", args: ["--cloud-config", config] });
  const phone = await startProgram({ bin, name: "camera-phone", args: ["--cloud-config", config] });
  let browser = null;
  try {
    const start = await desktop.invoke("start_desktop_qr_login", { cloudUrl: null });
    // The code as a camera sees it: a still picture of it, as a clip for Chromium's fake camera.
    const png = join(ctx.dir, "code.png");
    const clip = join(ctx.dir, "code.y4m");
    execFileSync("qrencode", ["-o", png, "-s", "8", "-m", "4", start.qr_uri]);
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-loop", "1", "-i", png, "-vf", "scale=720:720:force_original_aspect_ratio=decrease,pad=720:720:(ow-iw)/2:(oh-ih)/2:white,format=yuv420p", "-t", "2", "-r", "10", clip]);
    browser = await openPage(phone.url, chromiumPath, {
      browserArgs: ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream", `--use-file-for-fake-video-capture=${clip}`],
    });
    const { page } = browser;
    await page.getByTestId("app-version").waitFor();
    await signInThroughForm(page);
    await page.getByTestId("scan-camera").click();
    await page.getByTestId("scan-confirm").waitFor({ timeout: 60_000 });
    assert.match(await page.getByTestId("scan-desktop-platform").textContent(), /ios/);
    await page.getByTestId("scan-own-cloud").waitFor();
    assert.equal(await page.getByTestId("scan-confirm-submit").isDisabled(), true);
    assert.notEqual((await desktop.invoke("poll_desktop_qr_login", { qrId: start.qr_id })).status, "confirmed");
    await page.getByTestId("scan-trust-trusted").check();
    await page.getByTestId("scan-confirm-submit").click();
    const confirmed = await waitFor(async () => {
      const view = await desktop.invoke("poll_desktop_qr_login", { qrId: start.qr_id });
      return view.status === "confirmed" && view.session?.signed_in ? view : null;
    }, 30_000, "the computer signed in");
    assert.equal(confirmed.session.trust_mode, "trusted");
    await saveScreenshot(page, "account-camera-scan");
  } finally {
    await browser?.close().catch(() => {});
    await phone.stop();
    await desktop.stop();
  }
});

test("an account device: a host signed in to the same account is listed online from the directory; this device offers no connection to itself", async () => {
  const { page } = ctx.browser;
  const { bin } = testEnvironment();
  const host = await startHost({ bin, name: "account-host", pin: "account-host-2468", args: ["--cloud-config", join(ctx.dir, "cloud.json")] });
  try {
    const signedIn = await host.invoke("sign_in_avantis_account", { email: EMAIL, password: PASSWORD, displayName: null, mode: "login", cloudUrl: null });
    assert.equal(signedIn.signed_in, true);
    const hostDevice = signedIn.device_id;
    await signInThroughForm(page);
    await page.getByTestId("nav-devices").click();
    const row = page.locator(`[data-testid="account-host"][data-host-id="${hostDevice}"]`);
    await waitFor(async () => /online/.test((await row.textContent({ timeout: 1_000 }).catch(() => "")) ?? ""), 60_000, "the host listed online");
    // This device is listed too, without a way to connect to itself.
    const self = (await invoke("get_account_session")).device_id;
    assert.equal(await page.locator(`[data-testid="account-host"][data-host-id="${self}"] [data-testid="account-connect"]`).count(), 0);
    await saveScreenshot(page, "account-devices-host");
  } finally {
    await host.stop();
    await openSettings(page, "account");
    await page.getByTestId("account-sign-out").click();
    await page.getByTestId("sign-in-form").waitFor();
  }
});

test("relays: a plain ws:// address off this device is refused with its text; one on this device is listed with only whether it has a key, then removed", async () => {
  const { page } = ctx.browser;
  const key = "relay-access-key-0123456789abcdef";
  await openSettings(page, "connections");
  await page.getByTestId("relay-name").fill("LAN relay");
  await page.getByTestId("relay-url").fill("ws://192.168.1.5:7000");
  await page.getByTestId("relay-key-input").fill(key);
  await page.getByTestId("relay-add").click();
  await page.getByTestId("toast").filter({ hasText: "use wss:// for a relay that is not on this device" }).waitFor();
  assert.equal(await page.getByTestId("relay-key-input").inputValue(), "");
  assert.equal(await page.getByTestId("relay").count(), 0);

  await page.getByTestId("relay-url").fill("ws://127.0.0.1:7000");
  await page.getByTestId("relay-key-input").fill(key);
  await page.getByTestId("relay-add").click();
  const row = page.getByTestId("relay").filter({ hasText: "LAN relay" });
  await row.waitFor();
  assert.match(await row.getByTestId("relay-key").textContent(), /key stored/);
  assert.ok(!(await page.content()).includes(key), "the key never reaches the page");
  await row.getByTestId("relay-remove").click();
  await row.waitFor({ state: "detached" });
  assert.deepEqual(await invoke("list_self_hosted_relays"), []);

  // The private cloud's node is checked the same way before anything is stored.
  await page.getByTestId("private-cloud-addr").fill("ws://192.168.1.6:7443");
  await page.getByTestId("private-cloud-key").fill(key);
  await page.getByTestId("private-cloud-set").click();
  await page.getByTestId("toast").filter({ hasText: "wss://" }).nth(1).waitFor();
  assert.equal(await page.getByTestId("private-cloud-key").inputValue(), "");
  assert.equal((await invoke("get_private_cloud_config")).enabled, false);
});

test("single sign-on: approved at the cloud, the page's 1.2 s poll signs in; the temporary session it grants ends after its idle minutes", async () => {
  const { page } = ctx.browser;
  await page.clock.install();
  await openSettings(page, "account");
  await page.getByTestId("sign-in-sso").click();
  await page.getByTestId("sign-in-wait-sso").waitFor();
  const url = await waitFor(
    () => (existsSync(ctx.openerLog) ? readFileSync(ctx.openerLog, "utf8").split("\n").find((l) => l.includes("ticket=")) : null),
    15_000,
    "the sign-in page opened",
  );
  const ticket = new URL(url).searchParams.get("ticket");
  // Nothing has polled yet: the page waits its period.
  await page.clock.runFor(1_000);
  assert.equal((await invoke("get_account_session")).signed_in, false);
  const approved = await cloudPost(`/v1/test/app-sso/${encodeURIComponent(ticket)}/approve`, {
    email: EMAIL,
    password: PASSWORD,
    trust_mode: "temporary",
    idle_timeout_mins: 5,
  });
  assert.equal(approved.status, 200, approved.body);
  await page.clock.runFor(1_200);
  await page.getByTestId("account-name").filter({ hasText: NAME }).waitFor({ timeout: 30_000 });
  assert.equal(await page.getByTestId("sign-in-wait-sso").count(), 0);
  assert.match(await page.getByTestId("account-trust").textContent(), /5 idle minutes/);

  // Idle: the page's 5 s checks leave the session alone for five minutes, then end it.
  for (let i = 0; i < 58; i++) await page.clock.runFor(5_000);
  assert.equal((await invoke("get_account_session")).signed_in, true);
  // A second at a time: the toast's own 4.5 s timer runs on the same clock, so a longer step
  // taken while the program answers the expiry could pass the whole toast unseen.
  const toast = page.getByTestId("toast").filter({ hasText: "temporary sign-in ended" });
  for (let i = 0; i < 30 && (await toast.count()) === 0; i++) {
    await page.clock.runFor(1_000);
    await toast.waitFor({ timeout: 1_000 }).catch(() => {});
  }
  await toast.waitFor();
  await page.getByTestId("sign-in-form").waitFor();
  assert.equal((await invoke("get_account_session")).signed_in, false);
});

test("a sign-in wait counts down from its code's life on the wall clock and ends when the code has expired", async () => {
  const { page } = ctx.browser;
  // The cloud's codes live on meanwhile (its own clock is the real one): only the page's
  // count can end these waits.
  const flows = [
    { button: "sign-in-qr", kind: "desktop-qr", lifeSeconds: 180 },
    { button: "sign-in-sso", kind: "sso", lifeSeconds: 300 },
  ];
  await openSettings(page, "account");
  for (const { button, kind, lifeSeconds } of flows) {
    // The page's clock from the real time on: the flow before moved it past its code's life.
    await page.clock.install();
    await page.getByTestId(button).click();
    const wait = page.getByTestId(`sign-in-wait-${kind}`);
    const countdown = wait.getByTestId("sign-in-countdown");
    await countdown.waitFor({ timeout: 30_000 });
    const left = async () => Number(/\d+/.exec(await countdown.textContent({ timeout: 1_000 }))?.[0] ?? NaN);
    const first = await left();
    assert.ok(first > lifeSeconds - 30 && first <= lifeSeconds, `${kind}: ${first} s left of a ${lifeSeconds} s code`);

    // A minute on: the next poll's answer counts a minute less.
    await page.clock.runFor(60_000);
    const later = await waitFor(async () => {
      const n = await left();
      return n <= first - 60 ? n : null;
    }, 20_000, `${kind}: the countdown a minute on`);
    assert.ok(later > first - 75, `${kind}: ${later} s left a minute after ${first} s`);

    // Past the code's life: the next poll ends the wait, whatever the cloud still says.
    await page.clock.runFor(lifeSeconds * 1_000);
    await wait.getByTestId("sign-in-ended").waitFor({ timeout: 20_000 });
    assert.equal(await countdown.count(), 0);
    await saveScreenshot(page, `account-${kind}-ended`);
    await wait.getByTestId("sign-in-cancel").click();
    await wait.waitFor({ state: "detached" });
  }
});

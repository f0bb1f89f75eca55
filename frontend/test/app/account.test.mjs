// The account screens against the real program and the test cloud: password sign-in (a
// refusal shown, the password never kept in the form), the account card and the account's
// devices, sign-out, and single sign-on completed at the cloud's test route while the page
// polls under Playwright's clock.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { openPage, saveScreenshot, startProgram, testEnvironment, waitFor } from "../browser/appHarness.mjs";

const EMAIL = "owner@example.test";
const PASSWORD = "Correct-Horse-7";
const NAME = "Owner Of Things";

const ctx = { cloud: null, program: null, browser: null, dir: null, openerLog: null };

/// The test cloud as its own program; resolves with its first line (addresses, CA, key).
async function startCloud(bin, dir) {
  const child = spawn(bin, ["--dir", dir, "--account", `${EMAIL}:${PASSWORD}:${NAME}`], { stdio: ["ignore", "pipe", "pipe"] });
  const info = await new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("the test cloud printed no address line")), 30_000);
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const at = text.indexOf("\n");
      if (at < 0) return;
      clearTimeout(timer);
      resolve(JSON.parse(text.slice(0, at)));
    });
    child.once("exit", (code) => reject(new Error(`the test cloud ended with ${code}`)));
  });
  return { child, info, stop: () => child.kill("SIGTERM") };
}

/// A POST to the cloud's plain listener (its test routes).
async function cloudPost(path, body) {
  const response = await fetch(`${ctx.cloud.info.plain_base_url}${path}`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  return { status: response.status, body: await response.text() };
}

before(async () => {
  const { bin, chromiumPath } = testEnvironment();
  const cloudBin = process.env.TAVO_TEST_CLOUD_BIN;
  assert.ok(cloudBin, "TAVO_TEST_CLOUD_BIN names the test cloud program (ctest sets it)");
  ctx.dir = mkdtempSync(join(tmpdir(), "tavo-account-page-"));
  ctx.cloud = await startCloud(cloudBin, ctx.dir);
  const { base_url: base, authority_pubkey_hex: key, ca_file: ca } = ctx.cloud.info;
  const config = join(ctx.dir, "cloud.json");
  writeFileSync(
    config,
    JSON.stringify({
      official_api_url: base,
      official_cloud_url: base,
      official_rc_centre_url: base,
      control_centre_origin: base,
      authority_pubkey_hex: key,
      extra_ca_file: ca,
    }),
    { mode: 0o600 },
  );
  ctx.openerLog = join(ctx.dir, "opened.txt");
  ctx.program = await startProgram({ bin, name: "account-page", args: ["--cloud-config", config], openerLog: ctx.openerLog });
  ctx.browser = await openPage(ctx.program.url, chromiumPath);
  await ctx.browser.page.getByTestId("app-version").waitFor();
});

after(async () => {
  await ctx.browser?.close().catch(() => {});
  await ctx.program?.stop().catch(() => {});
  ctx.cloud?.stop();
});

const invoke = (command, args = {}) => ctx.browser.page.evaluate(([c, a]) => window.__TAVO_SHELL__.invoke(c, a), [command, args]);

test("password sign-in: a refusal is shown, the password never stays in the form, the account and its devices show, sign-out returns", async () => {
  const { page } = ctx.browser;
  await page.getByTestId("nav-settings").click();
  await page.getByTestId("sign-in-email").fill(EMAIL);
  await page.getByTestId("sign-in-password").fill("wrong-password-1");
  await page.getByTestId("sign-in-submit").click();
  await page.getByTestId("toast").first().waitFor();
  assert.equal(await page.getByTestId("sign-in-password").inputValue(), "");
  assert.equal((await invoke("get_account_session")).signed_in, false);

  await page.getByTestId("sign-in-password").fill(PASSWORD);
  await page.getByTestId("sign-in-submit").click();
  await page.getByTestId("account-name").filter({ hasText: NAME }).waitFor();
  assert.equal(await page.getByTestId("account-email").textContent(), EMAIL);
  assert.match(await page.getByTestId("account-cloud").textContent(), new RegExp(ctx.cloud.info.base_url.replace(/[.:/]/g, "\\$&")));
  assert.equal(await page.getByTestId("sign-in-form").count(), 0);

  // The account's directory lists this device itself once its agent is known to the cloud.
  await page.getByTestId("nav-devices").click();
  await page.getByTestId("account-devices").waitFor();
  await waitFor(async () => (await page.getByTestId("account-host").count()) > 0, 30_000, "the account's devices listed");
  await saveScreenshot(page, "account-devices");

  await page.getByTestId("nav-settings").click();
  await page.getByTestId("account-sign-out").click();
  await page.getByTestId("sign-in-form").waitFor();
  assert.equal((await invoke("get_account_session")).signed_in, false);
  await page.getByTestId("nav-devices").click();
  assert.equal(await page.getByTestId("account-devices").count(), 0);
});

test("single sign-on: approved at the cloud, the page's 1.2 s poll signs in", async () => {
  const { page } = ctx.browser;
  await page.clock.install();
  await page.getByTestId("nav-settings").click();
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
  const approved = await cloudPost(`/v1/test/app-sso/${encodeURIComponent(ticket)}/approve`, { email: EMAIL, password: PASSWORD });
  assert.equal(approved.status, 200, approved.body);
  await page.clock.runFor(1_200);
  await page.getByTestId("account-name").filter({ hasText: NAME }).waitFor({ timeout: 30_000 });
  assert.equal(await page.getByTestId("sign-in-wait-sso").count(), 0);
  assert.equal((await invoke("get_account_session")).signed_in, true);
  await page.getByTestId("account-sign-out").click();
  await page.getByTestId("sign-in-form").waitFor();
});

// `tavo-test-cloud` as a peer of the page's tests: started as its own program, and the
// cloud configuration that makes a `tavo-remote` trust it (its addresses, its authority
// key and its CA, which also signs the relays it runs).
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fetchThrough, openPage, openSettings as openSettingsAt, startProgram, testEnvironment } from "./appHarness.mjs";

/// Starts the test cloud with `args` (accounts, relays) keeping its files in `dir`, behind
/// `prefix` as `startProgram` runs a program; resolves with its first line (addresses,
/// ports, CA file, key) once printed.
export async function startTestCloud(bin, dir, args = [], { prefix = [] } = {}) {
  const argv = [...prefix, bin, "--dir", dir, ...args];
  const child = spawn(argv[0], argv.slice(1), { stdio: ["ignore", "pipe", "pipe"] });
  // The end of what it printed on standard error, for the reason when it ends early.
  let errors = "";
  child.stderr.on("data", (chunk) => (errors = (errors + chunk).slice(-4096)));
  const info = await new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("the test cloud printed no address line")), 30_000);
    const take = (chunk) => {
      text += chunk;
      const at = text.indexOf("\n");
      if (at < 0) return;
      clearTimeout(timer);
      child.stdout.off("data", take);
      resolve(JSON.parse(text.slice(0, at)));
    };
    child.stdout.on("data", take);
    child.once("exit", (code) => reject(new Error(`the test cloud ended with ${code}: ${errors}`)));
  });
  child.stdout.resume();
  return {
    child,
    info,
    /// Ends the cloud; resolves once it has exited.
    stop: async () => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const gone = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
      await gone;
      clearTimeout(timer);
    },
  };
}

/// Writes the cloud configuration naming the cloud of `info` as the official one into
/// `dir`; answers its path (for `--cloud-config`).
export function writeCloudConfig(dir, info) {
  const { base_url: base, authority_pubkey_hex: key, ca_file: ca } = info;
  const config = join(dir, "cloud.json");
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
  return config;
}

/// The usual arrangement of a page test with the cloud: the test cloud (with `cloudArgs`),
/// a `tavo-remote` trusting it with its opened addresses logged, and its page open.
/// `stop()` ends them all; the folder is kept for the test's own files.
export async function startCloudPage({ name, cloudArgs = [] }) {
  const { bin, chromiumPath } = testEnvironment();
  const cloudBin = process.env.TAVO_TEST_CLOUD_BIN;
  if (!cloudBin) throw new Error("TAVO_TEST_CLOUD_BIN names the test cloud program (ctest sets it)");
  const run = { dir: mkdtempSync(join(tmpdir(), `tavo-${name}-`)), cloud: null, program: null, browser: null };
  run.stop = async () => {
    await run.browser?.close().catch(() => {});
    await run.program?.stop().catch(() => {});
    await run.cloud?.stop();
  };
  try {
    run.cloud = await startTestCloud(cloudBin, run.dir, cloudArgs);
    run.config = writeCloudConfig(run.dir, run.cloud.info);
    run.openerLog = join(run.dir, "opened.txt");
    run.program = await startProgram({ bin, name, args: ["--cloud-config", run.config], openerLog: run.openerLog });
    run.browser = await openPage(run.program.url, chromiumPath);
    await run.browser.page.getByTestId("app-version").waitFor();
    /// The page's own bridge: the commands the page could call itself.
    run.invoke = (command, args = {}) => run.browser.page.evaluate(([c, a]) => window.__TAVO_SHELL__.invoke(c, a), [command, args]);
    return run;
  } catch (error) {
    await run.stop();
    throw error;
  }
}

/// A POST to the cloud's plain listener (its test routes): the status and the body's text.
export async function cloudPost(info, path, body) {
  const response = await fetch(`${info.plain_base_url}${path}`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(30_000),
  });
  return { status: response.status, body: await response.text() };
}

/// A call on the cloud's control port, bounded: its JSON answer; an answer other than 200
/// throws with its text. `prefix` is the one the cloud was started behind.
export async function cloudControl(info, method, path, body, { prefix = [] } = {}) {
  const url = `http://127.0.0.1:${info.control_port}${path}`;
  const request = {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  };
  const response =
    prefix.length > 0
      ? await fetchThrough(prefix, url, { ...request, ms: 15_000 })
      : await fetch(url, { ...request, signal: AbortSignal.timeout(15_000) });
  const text = await response.text();
  if (response.status !== 200) throw new Error(`${method} ${path}: ${response.status} ${text}`);
  return JSON.parse(text);
}

/// Signs in with the settings' password form (opened first unless `openSettings` is false)
/// and waits for the account card to show `email`.
export async function signInOnPage(page, { email, password, openSettings = true, timeout = 30_000 }) {
  if (openSettings) await openSettingsAt(page, "account");
  await page.getByTestId("sign-in-email").fill(email);
  await page.getByTestId("sign-in-password").fill(password);
  await page.getByTestId("sign-in-submit").click();
  await page.getByTestId("account-email").filter({ hasText: email }).waitFor({ timeout });
}

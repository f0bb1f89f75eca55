// What the host card says about the settings files, against the real program: a file that
// did not read at the start is named with where it was kept (why it did not read is the
// diagnostic log's), and a change
// the disk does not take (a full disk) is said as such while the card keeps showing what
// is stored.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { openPage, openSettings, saveScreenshot, startProgram, testEnvironment, waitFor } from "../browser/appHarness.mjs";

/// The program with its page open in Chromium over `dataDir`; `stop()` ends both.
async function programWithPage(t, dataDir, name) {
  const { bin, chromiumPath } = testEnvironment();
  const program = await startProgram({ bin, dataDir, name });
  t.after(() => program.stop());
  const browser = await openPage(program.url, chromiumPath);
  t.after(() => browser.close());
  await browser.page.getByTestId("app-version").waitFor();
  return { program, browser, page: browser.page };
}

test("a settings file that did not read is named on the host card with where it was kept", async (t) => {
  const scratch = mkdtempSync(join(tmpdir(), "tavo-reset-"));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  const dataDir = join(scratch, "data");
  mkdirSync(dataDir, { mode: 0o700 });
  writeFileSync(join(dataDir, "host_security.json"), '{"security_pin": null, "dynamic_token_enabled": null}');
  writeFileSync(join(dataDir, "mcp_policy.json"), "{");
  // The account's file is no setting of the host: what it loses is the sign-in, and the
  // account card says so.
  writeFileSync(join(dataDir, "account.json"), '{"signed_in": true, "email": ');

  const { page, browser } = await programWithPage(t, dataDir, "reset");
  await openSettings(page, "host");
  const notice = page.getByTestId("settings-host-reset");
  await notice.waitFor();
  const said = await notice.getByRole("paragraph").allTextContents();
  const kept = readdirSync(dataDir).filter((n) => n.includes(".damaged-")).sort();
  assert.equal(kept.length, 3, `kept: ${kept}`);
  const keptAs = (file) => join(dataDir, kept.find((n) => n.startsWith(`${file}.damaged-`)));
  // Which file, that it could not be read and where it is: the reader's own words are the log's.
  assert.deepEqual(said.sort(), [
    `host_security.json could not be read, so its settings were reset at this start. The damaged file is kept as ${keptAs("host_security.json")}; the diagnostic log says what was wrong with it.`,
    `mcp_policy.json could not be read, so its settings were reset at this start. The damaged file is kept as ${keptAs("mcp_policy.json")}; the diagnostic log says what was wrong with it.`,
  ]);
  const log = readFileSync(join(dataDir, "diagnostics", "tavo-diag.log"), "utf8");
  assert.match(log, /EOF while parsing an object at line 1 column 1/);
  // Kept byte for byte, nothing in their place.
  assert.equal(readFileSync(keptAs("mcp_policy.json"), "utf8"), "{");
  assert.equal(existsSync(join(dataDir, "host_security.json")), false);
  // The defaults are in force and shown as such.
  assert.match(await page.getByTestId("settings-pin-state").textContent(), /No security PIN is set/);
  assert.equal(await page.getByTestId("settings-token-enabled").isChecked(), true);
  await saveScreenshot(page, "settings-reset");

  await openSettings(page, "account");
  const account = page.getByTestId("account-file-reset");
  await account.waitFor();
  assert.equal(
    await account.textContent(),
    `account.json could not be read, so this device started signed out: sign in again. The damaged file is kept as ${keptAs("account.json")}; the diagnostic log says what was wrong with it.`,
  );
  assert.equal(await page.getByTestId("sign-in-form").count(), 1);
  await saveScreenshot(page, "settings-account-reset");
  assert.deepEqual(browser.problems, []);
});

/// A tmpfs of 1 MiB on a folder of our own, or null with the reason it cannot be mounted.
function smallDisk(t) {
  const root = mkdtempSync(join(tmpdir(), "tavo-small-disk-"));
  const mounted = spawnSync("mount", ["-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", root], { encoding: "utf8" });
  if (mounted.status !== 0) {
    rmSync(root, { recursive: true, force: true });
    return { why: `a tmpfs cannot be mounted here (${(mounted.stderr || mounted.error?.message || "").trim()}); it takes root` };
  }
  t.after(() => {
    spawnSync("umount", ["-l", root]);
    rmSync(root, { recursive: true, force: true });
  });
  const filler = join(root, ".filler");
  return {
    root,
    /// Writes until the disk takes no byte more.
    fill() {
      const fd = openSync(filler, "a");
      try {
        for (const size of [65536, 1]) {
          const chunk = Buffer.alloc(size, 120);
          try {
            for (;;) writeSync(fd, chunk);
          } catch (error) {
            if (error.code !== "ENOSPC") throw error;
          }
        }
      } finally {
        closeSync(fd);
      }
    },
    empty: () => rmSync(filler, { force: true }),
  };
}

/// A data directory on a small disk, or null when the test was skipped for want of one.
function smallDataDir(t) {
  const disk = smallDisk(t);
  if (!disk.root) {
    t.skip(disk.why);
    return null;
  }
  const dataDir = join(disk.root, "data");
  mkdirSync(dataDir, { mode: 0o700 });
  return { disk, dataDir };
}

test("on a full disk a PIN save and a switch say the disk is full, and the card keeps what is stored", async (t) => {
  const small = smallDataDir(t);
  if (!small) return;
  const { disk, dataDir } = small;
  const { page, program, browser } = await programWithPage(t, dataDir, "full-disk");
  await openSettings(page, "host");
  const remember = page.getByTestId("settings-pref-rememberHostingState");
  assert.equal(await remember.isChecked(), true);
  disk.fill();

  const full = `${join(dataDir, "host_security.json")} was not saved: no space left on the disk of ${dataDir}`;
  await page.getByTestId("settings-pin-input").fill("Kite-7351-Lamp");
  await page.getByTestId("settings-pin-save").click();
  await page.getByTestId("toast").filter({ hasText: full }).first().waitFor();
  assert.match(await page.getByTestId("settings-pin-state").textContent(), /No security PIN is set/);
  assert.equal(await page.getByTestId("toast").filter({ hasText: "Security PIN saved" }).count(), 0);

  await remember.click();
  await waitFor(async () => (await page.getByTestId("toast").filter({ hasText: full }).count()) >= 2, 10_000, "the switch's refusal");
  await waitFor(async () => await remember.isChecked(), 10_000, "the switch shows what is stored");
  await saveScreenshot(page, "settings-full-disk");
  assert.equal(existsSync(join(dataDir, "host_security.json")), false, "nothing was stored");

  // With room again the same save is kept.
  disk.empty();
  await page.getByTestId("settings-pin-input").fill("Kite-7351-Lamp");
  await page.getByTestId("settings-pin-save").click();
  await page.getByTestId("toast").filter({ hasText: "Security PIN saved" }).first().waitFor();
  await page.getByTestId("settings-pin-state").filter({ hasText: "A security PIN is set" }).waitFor();
  assert.ok(program.lines.length > 0);
  assert.deepEqual(browser.problems, []);
});

test("a revocation the full disk did not take is said on the host card until it is saved, and outlives a restart", async (t) => {
  const small = smallDataDir(t);
  if (!small) return;
  const { disk, dataDir } = small;
  // A controller trusted before this start, in the list's plain form of older versions; its
  // name is markup, which the card shows as text.
  const file = join(dataDir, "trusted_controllers.json");
  const now = Date.now();
  const entry = {
    controller_id: "ctl-laptop",
    pubkey_hex: "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
    pubkey_fingerprint: "3d40:17c3:e843:895a",
    display_name: "<b>Laptop</b>",
    platform: "linux",
    allowed_scopes: ["desktop_view"],
    created_at_ms: now,
    last_used_at_ms: now,
    expires_at_ms: now + 86_400_000,
  };
  writeFileSync(file, JSON.stringify([entry]), { mode: 0o600 });

  let { page, program, browser } = await programWithPage(t, dataDir, "revoke-full");
  await openSettings(page, "host");
  const row = page.getByTestId("settings-trusted-controller");
  await row.first().waitFor();
  disk.fill();
  await row.first().getByRole("button", { name: "Revoke" }).click();
  const cause = `no space left on the disk of ${dataDir}`;
  await page
    .getByTestId("toast")
    .filter({ hasText: `${file} was not saved (${cause}): the revocation holds and is saved as soon as the disk has room. Until then a restart would trust the controller again.` })
    .first()
    .waitFor();
  await waitFor(async () => (await row.count()) === 0, 10_000, "the row goes at once");
  const notice = page.getByTestId("settings-host-unsaved");
  await notice.waitFor();
  assert.deepEqual(await notice.getByRole("paragraph").allTextContents(), [
    `<b>Laptop</b> is revoked, but ${file} was not saved (${cause}): a restart would trust this controller again. The revocation is saved as soon as the disk has room.`,
  ]);
  assert.equal(await notice.locator("b").count(), 0, "the name is text, not markup");
  await saveScreenshot(page, "settings-revocation-unsaved");

  // Room again: the host saves it by itself, and the card no longer speaks of it.
  disk.empty();
  await notice.waitFor({ state: "detached", timeout: 20_000 });
  assert.match(readFileSync(file, "utf8"), /^enc:v1:/);
  assert.deepEqual(browser.problems, []);
  await browser.close();
  await program.stop();

  ({ page, program, browser } = await programWithPage(t, dataDir, "revoke-again"));
  const listed = page.waitForResponse((r) => r.url().includes("/__tavo/invoke/list_trusted_controllers"));
  await openSettings(page, "host");
  assert.deepEqual(await (await listed).json(), []);
  assert.equal(await page.getByTestId("settings-trusted-controller").count(), 0);
  assert.equal(await page.getByTestId("settings-host-unsaved").count(), 0);
  assert.deepEqual(browser.problems, []);
});

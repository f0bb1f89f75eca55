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

  const { page, browser } = await programWithPage(t, dataDir, "reset");
  await openSettings(page, "host");
  const notice = page.getByTestId("settings-host-reset");
  await notice.waitFor();
  const said = await notice.getByRole("paragraph").allTextContents();
  const kept = readdirSync(dataDir).filter((n) => n.includes(".damaged-")).sort();
  assert.equal(kept.length, 2, `kept: ${kept}`);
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

test("on a full disk a PIN save and a switch say the disk is full, and the card keeps what is stored", async (t) => {
  const disk = smallDisk(t);
  if (!disk.root) {
    t.skip(disk.why);
    return;
  }
  const dataDir = join(disk.root, "data");
  mkdirSync(dataDir, { mode: 0o700 });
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

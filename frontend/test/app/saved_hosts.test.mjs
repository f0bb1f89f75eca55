// The saved hosts of the devices section against the real program: one is removed from the
// page after the user says yes (the other stays, and the file on disk says the same), a
// "keep" removes nothing, and a host's name is shown as the text it is, never as markup.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { openPage, saveScreenshot, startProgram, testEnvironment, waitFor } from "../browser/appHarness.mjs";

const MARKUP_NAME = '<img src=x onerror="document.title=\'ran\'">Lab <b>PC</b>';
const saved = [
  { host_id: "tcremote-5a5a5a5a", host_name: MARKUP_NAME, addr: "127.0.0.1:40111" },
  { host_id: "tcremote-6b6b6b6b", host_name: "Office desk", addr: "127.0.0.1:40112" },
];

test("a saved host is removed from the page after a yes, and its name is text", async (t) => {
  const { bin, chromiumPath } = testEnvironment();
  const scratch = mkdtempSync(join(tmpdir(), "tavo-saved-"));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  const dataDir = join(scratch, "data");
  mkdirSync(dataDir, { mode: 0o700 });
  writeFileSync(join(dataDir, "hosts.json"), JSON.stringify(saved, null, 2), { mode: 0o600 });
  const program = await startProgram({ bin, dataDir, name: "saved-hosts" });
  t.after(() => program.stop());
  const browser = await openPage(program.url, chromiumPath);
  t.after(() => browser.close());
  const { page } = browser;
  await page.getByTestId("section-devices").waitFor();

  const row = (hostId) => page.locator(`[data-testid="saved-host"][data-host-id="${hostId}"]`);
  await row(saved[0].host_id).waitFor();
  await row(saved[1].host_id).waitFor();
  // The name from the file is shown as written; nothing of it became an element.
  assert.equal(await row(saved[0].host_id).locator(".host-name").textContent(), MARKUP_NAME);
  assert.equal(await row(saved[0].host_id).locator("img, b").count(), 0);

  // Asked first, and "keep" keeps it.
  await row(saved[0].host_id).getByTestId("saved-remove").click();
  const ask = page.getByTestId("saved-remove-ask");
  await ask.waitFor();
  assert.match(await ask.textContent(), /Its saved PIN and the host key this device trusts for it are forgotten/);
  assert.ok((await ask.textContent()).includes(MARKUP_NAME));
  await saveScreenshot(page, "saved-host-remove-ask");
  await page.getByTestId("saved-remove-no").click();
  await ask.waitFor({ state: "detached" });
  assert.equal(await row(saved[0].host_id).count(), 1);
  assert.equal(JSON.parse(readFileSync(join(dataDir, "hosts.json"), "utf8")).length, 2);

  // A yes removes it: from the page and from the file, the other host kept.
  await row(saved[0].host_id).getByTestId("saved-remove").click();
  await page.getByTestId("saved-remove-yes").click();
  await row(saved[0].host_id).waitFor({ state: "detached" });
  await row(saved[1].host_id).waitFor();
  const onDisk = await waitFor(() => {
    const list = JSON.parse(readFileSync(join(dataDir, "hosts.json"), "utf8"));
    return list.length === 1 ? list : null;
  }, 10_000, "the file without the removed host");
  assert.deepEqual(onDisk.map((b) => b.host_id), [saved[1].host_id]);
  assert.notEqual(await page.title(), "ran");
  assert.deepEqual(browser.problems, []);
});

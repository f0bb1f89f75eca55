// Hosting remembered across a restart: the program resumes hosting at start only with a
// shared screen, and only the page starts the screen sharing. So a restarted host waits:
// its page says so, in the settings and in the guard over the main window, shows nothing
// as on, and offers the one button that shares the screen and resumes hosting.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { saveScreenshot, testEnvironment, waitFor } from "../browser/appHarness.mjs";
import { hostThroughSettings, startPageHost } from "./pageHost.mjs";

test("a restart with hosting remembered waits for screen sharing; one button resumes it", async (t) => {
  const { bin, chromiumPath } = testEnvironment();
  const scratch = mkdtempSync(join(tmpdir(), "tavo-resume-"));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  const dataDir = join(scratch, "data");

  // The first run: hosting on through the settings, kept for the next start.
  const first = await startPageHost({ bin, chromiumPath, dataDir, name: "first-run" });
  try {
    await hostThroughSettings(first, { pin: "resume-pin-2468" });
    const remember = first.page.getByTestId("settings-pref-rememberHostingState");
    if (!(await remember.isChecked())) await remember.click();
    await waitFor(
      async () => {
        const s = await first.invoke("get_agent_host_status");
        return s.remember_hosting_state && s.hosting_remembered && s.listening;
      },
      10_000,
      "hosting remembered",
    );
  } finally {
    await first.stop();
  }

  // The second run resumes what it can: without a shared screen hosting stays off.
  const second = await startPageHost({ bin, chromiumPath, dataDir, name: "second-run", resumeHosting: true });
  t.after(() => second.stop());
  const { page } = second;
  assert.equal(second.program.hostPort, null, "the ready line says host=off");

  // The main window: the guard says hosting waits, and how to resume it.
  const guard = page.getByTestId("host-guard");
  await guard.getByTestId("guard-headline").filter({ hasText: "Hosting waits for screen sharing" }).waitFor();
  await guard.getByTestId("guard-resume").filter({ hasText: "Share the screen and resume hosting" }).waitFor();
  await saveScreenshot(page, "hosting-waits-guard");

  // The settings say the same, and the hosting switch is off.
  await page.getByTestId("nav-settings").click();
  const host = page.getByTestId("settings-host");
  await host.getByTestId("settings-host-headline").filter({ hasText: "Hosting waits for screen sharing" }).waitFor();
  assert.equal(await page.getByTestId("settings-hosting").isChecked(), false);
  assert.match(await page.getByTestId("settings-hosting-state").textContent(), /resumes once this device shares its screen/);
  await saveScreenshot(page, "hosting-waits-settings");

  // The one button: the screen is shared and hosting resumes.
  await page.getByTestId("settings-hosting-resume").click();
  const status = await waitFor(async () => {
    const s = await second.invoke("get_agent_host_status");
    return s.listening && s.screen_capture_granted ? s : null;
  }, 20_000, "hosting resumed");
  await host.getByTestId("settings-host-headline").filter({ hasText: "Waiting for a controller" }).waitFor();
  await page.getByTestId("settings-hosting-state").filter({ hasText: `listening on port ${status.trp_port}` }).waitFor();
  assert.equal(await page.getByTestId("settings-hosting").isChecked(), true);
  await page.getByTestId("settings-hosting-resume").waitFor({ state: "detached" });
  await guard.waitFor({ state: "detached" });
  assert.deepEqual(second.browser.problems, []);
});

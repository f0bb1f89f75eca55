// Turning hosting on where the screen cannot be shared, against the real program: the page
// says what really failed (no X display named, or one that does not answer), never that
// screen sharing was declined, since nobody was asked, and keeps saying it on the card.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { test } from "node:test";
import { openPage, openSettings, startProgram, testEnvironment } from "../browser/appHarness.mjs";

const cases = [
  {
    name: "no X display named",
    display: null,
    says: "There is no screen to share: TaVo Remote was started without an X display (DISPLAY is not set)",
  },
  {
    name: "an X display nobody serves",
    // A display number no X server of this machine has its socket for.
    display: () => {
      for (let n = 61000; ; n++) if (!existsSync(`/tmp/.X11-unix/X${n}`)) return `:${n}`;
    },
    says: "The screen cannot be shared: the X display TaVo Remote was given (DISPLAY) does not answer or refuses it",
  },
];

for (const c of cases) {
  test(`turning hosting on with ${c.name} says so`, async (t) => {
    const { bin, chromiumPath } = testEnvironment();
    const display = typeof c.display === "function" ? c.display() : c.display;
    const program = await startProgram({ bin, display, name: "hosting-refused", args: ["--loginwindow-agent"] });
    t.after(() => program.stop());
    const browser = await openPage(program.url, chromiumPath);
    t.after(() => browser.close());
    const { page } = browser;
    await page.getByTestId("app-version").waitFor();
    await openSettings(page, "host");
    await page.getByTestId("settings-hosting").click();
    const toast = page.getByTestId("toast").filter({ hasText: c.says });
    await toast.waitFor();
    const said = await page.getByTestId("toast").allTextContents();
    assert.ok(said.every((text) => !text.includes("was not allowed or was cancelled")), JSON.stringify(said));
    // The cause stays on the card once the toast is gone (dismissed here, as its fading
    // would), in place of the note that invites the same click.
    const cause = page.getByTestId("settings-hosting-refusal");
    assert.equal(await cause.textContent(), c.says);
    await toast.click();
    await toast.waitFor({ state: "detached" });
    assert.equal(await cause.textContent(), c.says);
    assert.equal(await page.getByTestId("settings-hosting-state").count(), 0);
    assert.equal(await page.getByTestId("settings-hosting").isChecked(), false);
    const status = await page.evaluate(() => window.__TAVO_SHELL__.invoke("get_agent_host_status", {}));
    assert.equal(status.listening, false);
    assert.deepEqual(browser.problems, []);
  });
}

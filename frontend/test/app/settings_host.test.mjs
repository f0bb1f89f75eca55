// The settings' host page against real programs: the page's program becomes a host with
// the PIN typed into the settings, and a controller's PIN is checked against it as changed.
import assert from "node:assert/strict";
import { test } from "node:test";
import { saveScreenshot, waitFor } from "../browser/appHarness.mjs";
import { hostThroughSettings, pageHostSession, waitForControllers } from "./pageHost.mjs";

const session = pageHostSession();
let address;

// Each test dials from a controller of its own: one that was admitted before may be let
// in again on the strength of that (a reconnect ticket), whatever PIN it sends.
async function freshController(name) {
  const controller = await session.controller(name);
  return (securityPin) => controller.invoke("connect_remote_host", { addr: address, securityPin, remember: false });
}

test("hosting turned on with a PIN from the settings admits that PIN", async () => {
  const { host } = session;
  address = await hostThroughSettings(host, { pin: "first-pin-1357" });
  const { page } = host;
  await page.getByTestId("settings-hosting-state").filter({ hasText: /listening on port \d+/ }).waitFor();
  assert.equal(await page.getByTestId("settings-hosting").isChecked(), true);
  assert.match(await page.getByTestId("settings-pin-state").textContent(), /A security PIN is set/);
  const connect = await freshController("first");
  await connect("first-pin-1357");
  await waitForControllers(host, 1, "admitted");
  await session.controllers[0].invoke("disconnect_remote_host", { hostId: (await host.invoke("get_agent_host_status")).host_id });
  await waitForControllers(host, 0, "left");
});

test("a weak PIN is refused with the rule's message; a changed PIN admits the new one and refuses the old", async () => {
  const { host } = session;
  const { page } = host;
  await page.getByTestId("settings-pin-input").fill("short1");
  await page.getByTestId("settings-pin-save").click();
  await page.getByTestId("settings-pin-problem").filter({ hasText: "at least 8 characters" }).waitFor();

  await page.getByTestId("settings-pin-input").fill("second-pin-2468");
  await page.getByTestId("settings-pin-save").click();
  await page.getByTestId("toast").filter({ hasText: "Security PIN saved" }).last().waitFor();
  await page.getByTestId("settings-pin-problem").waitFor({ state: "detached" });

  const connect = await freshController("second");
  await assert.rejects(connect("first-pin-1357"), (error) => /invalid_pin_or_token|unauthorized/i.test(String(error)));
  await connect("second-pin-2468");
  await waitForControllers(host, 1, "admitted");
  // The settings show the controller and, after the audit is re-read, the PIN change.
  await page.getByTestId("settings-audit-refresh").click();
  await page.getByTestId("settings-audit-record").filter({ hasText: "security_pin_updated" }).first().waitFor();
  await saveScreenshot(page, "settings");
});

test("the interface theme switches the page and is kept for the next start", async () => {
  const { host } = session;
  const { page } = host;
  const theme = page.getByTestId("settings-theme");
  const next = (await theme.inputValue()) === "light" ? "dark" : "light";
  await theme.selectOption(next);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), next);
  assert.equal(await page.evaluate(() => localStorage.getItem("tavo-remote-theme")), next);
  const saved = await host.invoke("get_ui_preferences");
  assert.equal(saved.theme, next);
});

test("diagnostics show this run's log", async () => {
  const { host } = session;
  const { page } = host;
  await page.getByTestId("settings-diag-show").click();
  const log = page.getByTestId("settings-diag-log");
  await log.waitFor();
  assert.match(await log.textContent(), /net\.env/);
  assert.deepEqual(host.browser.problems, []);
});

// The settings' host page against real programs: the page's program becomes a host with
// the PIN typed into the settings, and a controller's PIN is checked against it as changed.
import assert from "node:assert/strict";
import { test } from "node:test";
import { openSettings, saveScreenshot, waitFor } from "../browser/appHarness.mjs";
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
  // The host panel's title says what is happening.
  const headline = page.getByTestId("settings-host-headline");
  await headline.filter({ hasText: "Waiting for a controller" }).waitFor();
  const connect = await freshController("first");
  await connect("first-pin-1357");
  await waitForControllers(host, 1, "admitted");
  const [controller] = (await host.invoke("get_agent_host_status")).active_controllers;
  await headline.filter({ hasText: `Controlled by ${controller.client_name}` }).waitFor();
  await session.controllers[0].invoke("disconnect_remote_host", { hostId: (await host.invoke("get_agent_host_status")).host_id });
  await waitForControllers(host, 0, "left");
  await headline.filter({ hasText: "Waiting for a controller" }).waitFor();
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

test("the settings come in sections, this device as a host first, each shown whole at the top without the others", async () => {
  const { page } = session.host;
  await page.getByTestId("nav-devices").click();
  await page.getByTestId("nav-settings").click();
  const tabs = page.getByRole("tab");
  assert.deepEqual(await tabs.allTextContents(), ["This device as a host", "Connections", "Account", "About"]);
  await page.getByTestId("settings-section-host").waitFor();
  // What each section holds (its first panel first) and what it never shows.
  const sections = [
    ["host", ["settings-host", "settings-permissions"]],
    ["connections", ["relays-card", "private-cloud-card"]],
    ["account", ["account-card"]],
    ["about", ["settings-about", "settings-interface", "settings-diagnostics"]],
  ];
  const viewport = page.viewportSize();
  for (const [name, panels] of sections) {
    await page.getByTestId(`settings-tab-${name}`).click();
    await page.getByTestId(`settings-section-${name}`).waitFor();
    assert.equal(await page.getByTestId(`settings-tab-${name}`).getAttribute("aria-selected"), "true");
    for (const panel of panels) await page.getByTestId(panel).waitFor();
    // The section starts on the first screen, at the top of the page as it is.
    const top = await page.getByTestId(panels[0]).evaluate((e) => e.getBoundingClientRect().top + window.scrollY);
    assert.ok(top < viewport.height / 2, `${name} starts at ${top} px`);
    for (const [other, otherPanels] of sections) {
      if (other === name) continue;
      for (const panel of otherPanels) assert.equal(await page.getByTestId(panel).count(), 0, `${panel} beside ${name}`);
    }
    await saveScreenshot(page, `settings-${name}`);
  }
  await page.getByTestId("settings-tab-host").click();
});

test("the interface theme switches the page and is kept for the next start", async () => {
  const { host } = session;
  const { page } = host;
  await openSettings(page, "about");
  const theme = page.getByTestId("settings-theme");
  const next = (await theme.inputValue()) === "light" ? "dark" : "light";
  await theme.selectOption(next);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), next);
  assert.equal(await page.evaluate(() => localStorage.getItem("tavo-remote-theme")), next);
  // The page saves the choice with a command of its own, which may still be on its way.
  const saved = await waitFor(async () => {
    const prefs = await host.invoke("get_ui_preferences");
    return prefs.theme === next ? prefs : null;
  }, 10_000, `the program keeping the ${next} theme`);
  assert.equal(saved.theme, next);
});

test("diagnostics show this run's log", async () => {
  const { host } = session;
  const { page } = host;
  await openSettings(page, "about");
  await page.getByTestId("settings-diag-show").click();
  const log = page.getByTestId("settings-diag-log");
  await log.waitFor();
  assert.match(await log.textContent(), /net\.env/);
  assert.deepEqual(host.browser.problems, []);
});

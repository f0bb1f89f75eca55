// The devices section against real programs: the LAN scan finds a host by its discovery
// responder, a connection by address asks for the PIN in the page's own prompt (and says
// so when the PIN was wrong), and a host that disconnects us is reported on the page.
import assert from "node:assert/strict";
import { test } from "node:test";
import { openPage, saveScreenshot, startHost, startProgram, testEnvironment, waitFor } from "../browser/appHarness.mjs";

test("scan, PIN connect through the page's forms, and the host kicks us", async () => {
  const { bin, chromiumPath } = testEnvironment();
  const host = await startHost({ bin });
  let controller;
  let browser;
  try {
    controller = await startProgram({ bin, name: "controller" });
    browser = await openPage(controller.url, chromiumPath, { clock: true });
    const { page } = browser;
    const hostId = (await host.invoke("get_agent_host_status", {})).host_id;
    assert.ok(hostId);

    // The scan at start (or the next one) finds our host by its id.
    await page.getByTestId("section-devices").waitFor();
    const found = page.locator(`[data-testid="lan-host"][data-host-id="${hostId}"]`);
    // Scans by hand too, should another host on this machine answer first, or a busy
    // machine's host answer after a scan's window. The row's text is read in the same look:
    // the next scan's list replaces this one, and may miss a late host.
    let row = "";
    const scanUntilFound = () =>
      waitFor(
        async () => {
          const rows = await found.allInnerTexts();
          if (rows.length) {
            row = rows[0];
            return true;
          }
          const scan = page.getByTestId("lan-scan");
          if (await scan.isEnabled()) await scan.click();
          return false;
        },
        60_000,
        `the scan finding ${hostId}`,
      ).catch(async (error) => {
        const seen = await page.getByTestId("lan-host").evaluateAll((rows) => rows.map((r) => r.dataset.hostId));
        throw new Error(`${error.message}; hosts seen: ${JSON.stringify(seen)}`);
      });
    await scanUntilFound();
    // A scan asked for by hand shows its progress while it runs.
    await page.getByTestId("lan-scan").click();
    await page.getByTestId("lan-progress").waitFor();
    await page.getByTestId("lan-progress").waitFor({ state: "detached" });
    await scanUntilFound();
    // The host is this program, which states the app's platform tag ("ios") on every
    // system: the row names the app, not a system the machine does not run.
    assert.match(row, /TaVo Remote app/);
    assert.doesNotMatch(row, /\bios\b/);
    await saveScreenshot(page, "devices-lan");

    // Connect by address without a PIN: the host asks for one and the prompt opens;
    // Escape closes it, a second try opens it again.
    await page.getByTestId("connect-addr").pressSequentially(host.address);
    await page.getByTestId("connect-submit").click();
    const prompt = page.getByTestId("pin-prompt");
    await prompt.waitFor();
    await page.getByTestId("pin-input").press("Escape");
    await prompt.waitFor({ state: "detached" });
    await page.getByTestId("connect-submit").click();
    await prompt.waitFor();
    // Trusting the host is the user's explicit choice.
    if (await page.getByTestId("pin-trust").count()) assert.equal(await page.getByTestId("pin-trust").isChecked(), false);
    await saveScreenshot(page, "devices-pin-prompt");
    // A wrong PIN: the prompt comes back empty and says, on top of everything, that the
    // PIN was wrong; no message of it hides behind the prompt's backdrop.
    await page.getByTestId("pin-input").pressSequentially("not-the-pin-975");
    await page.getByTestId("pin-submit").click();
    const wrong = page.getByTestId("pin-error");
    await wrong.filter({ hasText: "Wrong security PIN or dynamic code" }).waitFor({ timeout: 20_000 });
    assert.equal(await page.getByTestId("pin-input").inputValue(), "");
    const onTop = (testId) =>
      page.getByTestId(testId).evaluateAll((elements) =>
        elements.map((e) => {
          const r = e.getBoundingClientRect();
          return e.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
        }),
      );
    assert.deepEqual(await onTop("pin-error"), [true]);
    assert.ok((await onTop("toast")).every(Boolean), "every toast is drawn above the prompt");
    await saveScreenshot(page, "devices-pin-wrong");
    await page.getByTestId("pin-input").pressSequentially(host.pin);
    await page.getByTestId("pin-submit").click();
    await prompt.waitFor({ state: "detached" });

    // Connected: the page shows the stage; the host counts one controller.
    await waitFor(async () => (await host.invoke("get_agent_host_status", {})).active_controllers.length === 1, 20_000, "host sees the controller");
    await waitFor(async () => (await page.getByTestId("nav-stage").getAttribute("aria-current")) === "page", 10_000, "stage shown");
    await page.getByTestId("nav-devices").click();
    const connected = page.locator(`[data-testid="connected-host"][data-host-id="${hostId}"]`);
    await connected.waitFor();
    assert.ok((await connected.getByTestId("host-target").count()) >= 1);
    // A live target shows its thumbnail, taken from the host's screen.
    const thumb = connected.getByTestId("thumbnail-picture").first();
    await thumb.waitFor({ timeout: 15_000 });
    assert.match(await thumb.getAttribute("src"), /^data:image\/png;base64,/);
    // The address typed is remembered as a saved host.
    await page.locator(`[data-testid="saved-host"][data-host-id="${hostId}"]`).waitFor();
    await saveScreenshot(page, "devices-connected");

    // The host ends our session: the page says so, shows the devices and dials no more.
    // Every command the page sends that dials a host is noted as it leaves the page.
    const DIALS = new Set([
      "connect_remote_host",
      "smart_connect_mesh_node",
      "reconnect_host_via_relay",
      "connect_cloud_relay_node",
      "connect_self_hosted_room_node",
      "connect_private_cloud_peer_id",
      "try_silent_upgrade_connection",
      "ensure_remote_app_ready",
    ]);
    const dials = [];
    page.on("request", (request) => {
      const command = /\/__tavo\/invoke\/([a-z_]+)/.exec(request.url())?.[1];
      if (command && DIALS.has(command)) dials.push(command);
    });
    await page.getByTestId("nav-stage").click();
    await host.invoke("disconnect_active_agent_sessions", { reason: "test_kick" });
    await page.getByTestId("toast").filter({ hasText: "The host user disconnected this remote control session" }).waitFor({ timeout: 20_000 });
    await waitFor(async () => (await page.getByTestId("nav-devices").getAttribute("aria-current")) === "page", 10_000, "devices shown");
    await connected.waitFor({ state: "detached", timeout: 10_000 });
    await saveScreenshot(page, "devices-kicked");
    // The page's clock moved by hand: well past the reconnect rounds and the spacing
    // between attempts, each round run where a reconnection would dial.
    for (let i = 0; i < 8; i++) await page.clock.runFor(2_000);
    // A call the page makes after its timers ran and the program answers: a dial made by
    // those timers would have left before it.
    await page.evaluate(() => window.__TAVO_SHELL__.invoke("list_connected_hosts", {}));
    assert.deepEqual(dials, [], "no dial after a kick");
    assert.equal((await host.invoke("get_agent_host_status", {})).active_controllers.length, 0, "no reconnection after a kick");
    assert.equal(await page.getByTestId("reconnecting").count(), 0);
    assert.deepEqual(browser.problems, []);
  } finally {
    await browser?.close();
    await controller?.stop();
    await host.stop();
  }
});

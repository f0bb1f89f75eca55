// The whole-program harness itself: a host on its own screen, a controller with its page
// open, a connection by address and PIN made through the page's bridge.
import assert from "node:assert/strict";
import { test } from "node:test";
import { openPage, startHost, startProgram, testEnvironment } from "../browser/appHarness.mjs";

test("a controller's page reaches a host on its own screen", async () => {
  const { bin, chromiumPath } = testEnvironment();
  const host = await startHost({ bin });
  const controller = await startProgram({ bin, name: "controller" }).catch(async (e) => {
    await host.stop();
    throw e;
  });
  const browser = await openPage(controller.url, chromiumPath).catch(async (e) => {
    await controller.stop();
    await host.stop();
    throw e;
  });
  try {
    await browser.page.getByTestId("app-version").waitFor();
    const connected = await browser.page.evaluate(
      ({ addr, pin }) => window.__TAVO_SHELL__.invoke("connect_remote_host", { addr, securityPin: pin, remember: false }),
      { addr: host.address, pin: host.pin },
    );
    const status = await host.invoke("get_agent_host_status", {});
    assert.equal(connected.host_id, status.host_id);
    assert.equal(status.active_controllers.length, 1);
    assert.deepEqual(browser.problems, []);
  } finally {
    await browser.close();
    await controller.stop();
    await host.stop();
  }
});

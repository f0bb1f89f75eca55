// The host guard against real programs: the page's program hosts with manual approval,
// controllers connect without a code, and the person at the page admits, refuses and
// disconnects them through the guard.
import assert from "node:assert/strict";
import { test } from "node:test";
import { saveScreenshot, waitFor } from "../browser/appHarness.mjs";
import { hostThroughSettings, pageHostSession, waitForControllers } from "./pageHost.mjs";

let address;
const session = pageHostSession({
  prepare: async (host) => {
    address = await hostThroughSettings(host, { pin: "guard-pin-2468", manualApproval: true });
    // The main window's first section again: the floating guard shows over any section.
    await host.page.getByTestId("nav-devices").click();
  },
});

/// A controller asking to connect without a code: it waits for the person at the host.
async function askToConnect(name) {
  const controller = await session.controller(name);
  const answer = controller.invoke("connect_remote_host", { addr: address, securityPin: null, remember: false });
  answer.catch(() => undefined);
  return { controller, answer };
}

test("the floating guard shows a waiting controller, and allowing it admits it", async () => {
  const { host } = session;
  const { page } = host;
  assert.equal(await page.getByTestId("host-guard").count(), 0);
  const { answer } = await askToConnect("approved");
  const request = page.getByTestId("guard-approval");
  await request.waitFor();
  const status = await host.invoke("get_agent_host_status");
  assert.equal(await request.getAttribute("data-request-id"), status.pending_approval.request_id);
  // The guard covers nothing of the page: beside the sections on a wide screen, above them
  // on a narrower one of the larger layout.
  for (const width of [1280, 900]) {
    await page.setViewportSize({ width, height: 900 });
    const covered = await page.evaluate(() => {
      const guard = document.querySelector('[data-testid="host-guard"]').getBoundingClientRect();
      const under = (r) => r.width > 0 && r.height > 0 && r.left < guard.right && guard.left < r.right && r.top < guard.bottom && guard.top < r.bottom;
      return [...document.querySelectorAll(".topbar, .sections > *, .mcp-strip > *, .section-body")]
        .filter((el) => under(el.getBoundingClientRect()))
        .map((el) => `${el.tagName.toLowerCase()}.${el.className}: ${el.textContent.slice(0, 40)}`);
    });
    await saveScreenshot(page, `host-guard-floating-${width}`);
    assert.deepEqual(covered, [], `covered at ${width} px`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.getByTestId("guard-approve").click();
  const connected = await answer;
  assert.equal(connected.host_id, status.host_id);
  await waitForControllers(host, 1, "admitted");
  // Nobody waits any more: the floating guard is gone.
  await page.getByTestId("host-guard").waitFor({ state: "detached" });
});

test("refusing a waiting controller turns it away", async () => {
  const { host } = session;
  const { page } = host;
  const { answer } = await askToConnect("refused");
  await page.getByTestId("guard-approval").waitFor();
  await page.getByTestId("guard-refuse").click();
  await assert.rejects(answer, (error) => /manual_rejected|MANUAL_APPROVAL_REJECTED/i.test(String(error)));
  const status = await host.invoke("get_agent_host_status");
  assert.equal(status.active_controllers.length, 1);
  assert.equal(status.pending_approval, null);
  await page.getByTestId("host-guard").waitFor({ state: "detached" });
});

test("the guard window lists the controller, and disconnecting cuts it off", async () => {
  const { host } = session;
  const { page } = host;
  // The same tab keeps its session: the page's guard window view.
  await page.goto(`${host.origin}/?view=host-guard`);
  const row = page.getByTestId("guard-controller");
  await row.waitFor();
  assert.match(await row.textContent(), /127\.0\.0\.1/);
  await saveScreenshot(page, "host-guard-window");
  await page.getByTestId("guard-disconnect").click();
  await page.getByTestId("toast").filter({ hasText: "All controllers were disconnected" }).waitFor();
  await waitForControllers(host, 0, "cut off");
  await row.waitFor({ state: "detached" });
  const [approved] = session.controllers;
  await waitFor(
    async () => !(await approved.invoke("list_connected_hosts")).some((h) => h.connected),
    15_000,
    "the controller sees the host gone",
  );
  assert.deepEqual(host.browser.problems, []);
});

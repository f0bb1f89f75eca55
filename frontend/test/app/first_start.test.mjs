// A first start with no cloud configured, as a new user meets it: every call the page makes
// while it starts is answered, none refused (a refused call is a failed request in the
// browser's console), the update check at the end of the start asks nothing, the LAN card
// says nothing about the network before a scan has answered, and the empty fields' hints
// read as hints and fit their fields.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openPage, openSettings, startProgram, testEnvironment, waitFor } from "../browser/appHarness.mjs";

const ctx = { program: null, browser: null };

before(async () => {
  const { bin, chromiumPath } = testEnvironment();
  ctx.program = await startProgram({ bin, name: "first-start" });
  ctx.browser = await openPage(ctx.program.url, chromiumPath);
});

after(async () => {
  await ctx.browser?.close().catch(() => {});
  await ctx.program?.stop();
});

test("a start without a cloud makes no call the program refuses, and says nothing of the LAN before a scan answered", async () => {
  const { page } = ctx.browser;
  await page.getByTestId("app-version").waitFor();
  // The start again, watched from its first call (the page keeps its session).
  const refused = [];
  page.on("response", (r) => {
    if (r.url().includes("/__tavo/invoke/") && r.status() >= 400) refused.push(`${r.status()} ${new URL(r.url()).pathname}`);
  });
  // Only the reloaded page's check: the first load's may still be under way, and its
  // answer goes with its page.
  let reloaded = false;
  page.on("framenavigated", (frame) => {
    if (frame === page.mainFrame()) reloaded = true;
  });
  const checked = page.waitForResponse(
    (r) => reloaded && r.url().endsWith("/__tavo/invoke/check_app_update"),
    { timeout: 60_000 },
  );
  // What the LAN card says, in order, from the reloaded page's first paint: a scan's
  // progress, its hosts, or that none answered.
  await page.addInitScript(() => {
    const said = (window.__lanSaid = []);
    const note = () => {
      const devices = document.querySelector('[data-testid="section-devices"]');
      if (!devices) return;
      const now = [
        devices.querySelector('[data-testid="lan-progress"]') && "lan-progress",
        devices.querySelector('[data-testid="lan-host"]') && "lan-host",
        devices.textContent.includes("No host answered on this network") && "lan-empty",
      ]
        .filter(Boolean)
        .join(",");
      if (now && said[said.length - 1] !== now) said.push(now);
    };
    new MutationObserver(note).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await page.reload();
  await page.getByTestId("app-version").waitFor();
  const check = await checked;
  assert.equal(check.status(), 200);
  assert.equal(await check.text(), "null");
  // The check is the start's last call: every call before it has been answered.
  assert.deepEqual(refused, []);
  assert.deepEqual(ctx.browser.problems, []);

  // The start's scan has answered by now (it comes before the update check).
  const said = await waitFor(
    async () => {
      const seen = await page.evaluate(() => window.__lanSaid);
      return seen.some((s) => s.includes("lan-empty") || s.includes("lan-host")) ? seen : null;
    },
    15_000,
    "the first scan's answer shown",
  );
  assert.equal(said[0], "lan-progress", `the LAN card said ${JSON.stringify(said)}`);
});

test("the empty fields' hints read as hints and fit their fields, wide and narrow", async () => {
  const { page } = ctx.browser;
  // The hint's own width in its own font against the room the field gives it.
  const hintOf = (locator) =>
    locator.evaluate((input) => {
      const field = getComputedStyle(input);
      const hint = getComputedStyle(input, "::placeholder");
      const context = document.createElement("canvas").getContext("2d");
      context.font = hint.font;
      return {
        text: input.placeholder,
        width: context.measureText(input.placeholder).width,
        room: input.clientWidth - parseFloat(field.paddingLeft) - parseFloat(field.paddingRight),
        italic: hint.fontStyle === "italic" && field.fontStyle !== "italic",
      };
    });
  const fields = [
    { what: "the address to connect to", open: () => page.getByTestId("nav-devices").click(), field: "connect-addr" },
    { what: "the host's new PIN", open: () => openSettings(page, "host"), field: "settings-pin-input" },
  ];
  const problems = [];
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: 800 });
    for (const { what, open, field } of fields) {
      await open();
      const hint = await hintOf(page.getByTestId(field));
      const seen = `${what} at ${width} px: ${JSON.stringify(hint)}`;
      if (hint.text.length === 0) problems.push(`no hint: ${seen}`);
      if (hint.width > hint.room) problems.push(`clipped: ${seen}`);
      if (!hint.italic) problems.push(`set like a value: ${seen}`);
    }
  }
  assert.deepEqual(problems, []);
});

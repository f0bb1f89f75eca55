// The way to the page and back, with the real program: the launch page it opens leads the
// browser to the page signed in, the code never being an argument of any program; a closed
// tab comes back through a second start, which makes the running program say and open a
// fresh address; the address used before says what befell it and the command that gives a
// new one, which works typed into a shell; and a page whose program stopped says so.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, realpathSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, test } from "node:test";
import { openPage, runAgain, runWithoutDisplay, saveScreenshot, startProgram, testEnvironment, waitFor } from "../browser/appHarness.mjs";

const ctx = { dir: null, log: null, program: null, browser: null, fresh: null };
const opened = () => (existsSync(ctx.log) ? readFileSync(ctx.log, "utf8").split("\n").filter(Boolean) : []);

/// The command that gives a new address of this test's program: its own file, with the
/// data directory it was given (the test's folders need no quoting).
const newAddressCommand = () => `TAVO_REMOTE_DATA_DIR=${ctx.program.dataDir} ${realpathSync(testEnvironment().bin)}`;

/// Runs `command` with /bin/sh as a terminal would, without this run's data directory or
/// a display in its environment.
const runInShell = (command) => runWithoutDisplay("/bin/sh", ["-c", command], { TAVO_REMOTE_DATA_DIR: undefined }, command);

before(async () => {
  const { bin } = testEnvironment();
  ctx.dir = mkdtempSync(join(tmpdir(), "tavo-launch-"));
  ctx.log = join(ctx.dir, "opened.txt");
  // A display is named, so the program opens its page; the opener only notes what it got.
  ctx.program = await startProgram({ bin, name: "launch", display: ":tavo-launch-test", openerLog: ctx.log });
});

after(async () => {
  await ctx.browser?.close().catch(() => {});
  await ctx.program?.stop().catch(() => {});
  if (ctx.dir) rmSync(ctx.dir, { recursive: true, force: true });
});

test("the launch page the program opens leads the browser to its page, signed in", async () => {
  const { chromiumPath } = testEnvironment();
  const [launchPage] = await waitFor(async () => (opened().length > 0 ? opened() : null), 15_000, "the page opened");
  // Only the page's path reached the opener; the page is its user's alone.
  assert.equal(launchPage, join(ctx.program.dataDir, "launch.html"));
  assert.equal(statSync(launchPage).mode & 0o777, 0o600);
  assert.equal(readFileSync(launchPage, "utf8").includes(ctx.program.url), true);

  ctx.browser = await openPage(pathToFileURL(launchPage).href, chromiumPath);
  const { page } = ctx.browser;
  await page.getByTestId("app-version").waitFor();
  assert.equal(new URL(page.url()).origin, new URL(ctx.program.url).origin);
  assert.equal(page.url().includes("code="), false);
  assert.deepEqual(ctx.browser.problems, []);
});

test("a closed tab comes back through a second start, and the used address says so", async () => {
  const { context, page } = ctx.browser;
  await page.close();

  const second = await runAgain(testEnvironment().bin, ctx.program.dataDir);
  assert.equal(second.code, 0, second.out);
  const open = second.out.split("\n").find((line) => line.startsWith("Open http://"));
  assert.ok(open, second.out);
  const address = open.slice("Open ".length);
  assert.notEqual(address, ctx.program.url);
  // The running program said the same and opened it through a new launch page.
  await ctx.program.waitForLine((line) => line === open);
  await waitFor(async () => opened().length === 2, 15_000, "the fresh address opened");

  const fresh = await context.newPage();
  await fresh.goto(address);
  await fresh.getByTestId("app-version").waitFor();
  await saveScreenshot(fresh, "launch-fresh-address");

  const used = await context.newPage();
  await used.goto(ctx.program.url);
  const failure = used.getByTestId("session-failure");
  await failure.waitFor();
  assert.equal(await failure.getAttribute("data-kind"), "used");
  const command = await used.getByTestId("session-failure-command").textContent();
  assert.equal(command, newAddressCommand());
  assert.equal(await used.getByTestId("app-version").count(), 0);
  // The command stays inside its box, however long its paths and however narrow the window.
  for (const width of [1280, 360]) {
    await used.setViewportSize({ width, height: 800 });
    const fits = await used.getByTestId("session-failure-command").evaluate((code) => {
      const box = code.closest("pre");
      const inner = code.getBoundingClientRect();
      const outer = box.getBoundingClientRect();
      return {
        scrolls: box.scrollWidth > box.clientWidth,
        inside: inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5,
        onScreen: outer.left >= 0 && outer.right <= document.documentElement.clientWidth + 0.5,
      };
    });
    assert.deepEqual(fits, { scrolls: false, inside: true, onScreen: true }, `at ${width} pixels`);
  }
  await used.setViewportSize({ width: 1280, height: 800 });
  await saveScreenshot(used, "launch-used-address");

  // The command as the page says it, typed into a shell that knows nothing of this run,
  // gives a new address of the running program.
  const typed = await runInShell(command);
  assert.equal(typed.code, 0, typed.out);
  const again = typed.out.split("\n").find((line) => line.startsWith("Open http://"));
  assert.ok(again, typed.out);
  await ctx.program.waitForLine((line) => line === again);
  ctx.fresh = fresh;
});

test("a page whose program stops says so, with the command that starts it again", async () => {
  const page = ctx.fresh;
  await page.getByTestId("app-version").waitFor();
  await ctx.program.stop();
  const failure = page.getByTestId("session-failure");
  await failure.waitFor({ timeout: 15_000 });
  assert.equal(await failure.getAttribute("data-kind"), "stopped");
  assert.equal(await page.getByTestId("session-failure-command").textContent(), newAddressCommand());
  await saveScreenshot(page, "launch-program-stopped");
});

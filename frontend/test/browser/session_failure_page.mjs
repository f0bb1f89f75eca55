// Drives Debian's chromium against a running web shell: what the page shows when its
// address was used already, has expired, is missing, or when its session is of an earlier
// run. Prints one JSON line; the C++ test that started the shells judges it.
//
//   node session_failure_page.mjs <launch url> <expired launch url> <chromium path>
import { openPage } from "./appHarness.mjs";

const [launchUrl, expiredUrl, executablePath] = process.argv.slice(2);
// A page served by a sanitizer build on a machine running four tests to a core paints
// many times slower than alone: each wait gets a minute.
const kWait = 60_000;

// What the page shows in place of the application.
async function shown(page) {
  const view = page.getByTestId("session-failure");
  await view.waitFor();
  return {
    kind: await view.getAttribute("data-kind"),
    title: await page.getByTestId("session-failure-title").textContent(),
    detail: await page.getByTestId("session-failure-detail").textContent(),
    command: await page.getByTestId("session-failure-command").textContent(),
    // Nothing of the application is drawn beside it.
    alive: (await page.getByTestId("app-version").count()) + (await page.getByTestId("nav-settings").count()),
  };
}

// Each visit in a tab of its own: a tab's session storage is its own, as a new tab's is.
async function visit(context, url, before = async () => undefined) {
  const page = await context.newPage();
  page.setDefaultTimeout(kWait);
  try {
    await page.goto(url);
    await before(page);
    return await shown(page);
  } finally {
    await page.close();
  }
}

const result = {};
let browser = null;
try {
  const origin = new URL(launchUrl).origin;
  const hash = new URL(launchUrl).hash;
  browser = await openPage(launchUrl, executablePath);
  const { context, page: first } = browser;
  first.setDefaultTimeout(kWait);
  await first.getByTestId("app-version").waitFor();
  result.signedIn = true;

  result.used = await visit(context, launchUrl);
  result.usedZh = await visit(context, `${origin}/?lang=zh-CN${hash}`);
  result.expired = await visit(context, expiredUrl);
  result.noAddress = await visit(context, `${origin}/`);

  // The first tab's session is replaced by one the shell never gave (a run that ended):
  // after a reload its first command is refused and the page says so.
  await first.evaluate(() => sessionStorage.setItem("tavo.shell.token", "0".repeat(64)));
  await first.reload();
  result.earlierRun = await shown(first);
} catch (error) {
  result.error = String(error);
} finally {
  await browser?.close();
}
console.log(JSON.stringify(result));

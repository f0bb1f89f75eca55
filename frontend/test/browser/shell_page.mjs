// Drives Debian's chromium (never a downloaded browser) against a running web shell and
// prints what the page did as one JSON line. The C++ test that started the shell judges it.
//
//   node shell_page.mjs <launch url> <chromium path> <another loopback origin>
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const [launchUrl, executablePath, otherOrigin] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), "tavo-chromium-"));
// Off the network: nothing but the pages the test opens.
const args = [
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-quic",
  "--disable-default-apps",
  "--disable-extensions",
  "--no-first-run",
  "--no-default-browser-check",
  "--no-pings",
];
if (process.getuid?.() === 0) args.push("--no-sandbox");

const result = {};
const context = await chromium.launchPersistentContext(profile, { executablePath, headless: true, args });
try {
  const page = context.pages()[0] ?? (await context.newPage());
  // The page's first paint, served by a sanitizer build on a machine running four tests to
  // a core, takes far longer than alone (3 s): each wait gets a minute.
  page.setDefaultTimeout(60_000);
  await page.goto(launchUrl);
  const version = page.getByTestId("app-version");
  await version.waitFor();
  result.version = await version.textContent();
  result.name = await page.getByTestId("app-name").textContent();
  result.urlAfterLaunch = page.url();

  result.inline = await page.evaluate(
    () =>
      new Promise((resolve) => {
        document.addEventListener("securitypolicyviolation", (e) => resolve(e.effectiveDirective), { once: true });
        const s = document.createElement("script");
        s.textContent = "window.__inlineRan = true;";
        document.head.appendChild(s);
        setTimeout(() => resolve("no violation"), 30_000);
      }),
  );
  result.inlineRan = await page.evaluate(() => window.__inlineRan === true);

  result.foreignFetch = await page.evaluate(
    (other) =>
      new Promise((resolve) => {
        // The refusal and its report come as two events in either order: answered once
        // both came (or, bounded, with what came).
        let directive = null;
        let refused = false;
        const settle = () => refused && directive !== null && resolve(`refused ${directive}`);
        document.addEventListener(
          "securitypolicyviolation",
          (e) => {
            directive = e.effectiveDirective;
            settle();
          },
          { once: true },
        );
        fetch(other).then(
          () => resolve("fetched"),
          () => {
            refused = true;
            settle();
            setTimeout(() => resolve(`refused ${directive ?? "no violation"}`), 30_000);
          },
        );
      }),
    otherOrigin,
  );

  result.event = await page.evaluate(async () => {
    const shell = window.__TAVO_SHELL__;
    let settle;
    const got = new Promise((resolve) => (settle = resolve));
    await shell.listen("shell-test", (e) => settle(e.payload));
    await shell.invoke("emit_test", { n: 7 });
    return got;
  });

  // A reload keeps the session (the token is in sessionStorage, the code is spent).
  await page.reload();
  await page.getByTestId("app-version").waitFor();
  result.afterReload = await page.getByTestId("app-version").textContent();
} catch (error) {
  result.error = String(error);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(JSON.stringify(result));

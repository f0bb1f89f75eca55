// What the live view's browser tests share: the view bundled for a plain page, a scripted
// frame socket (python3-websockets), a loopback page origin and Debian's chromium.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { bundleTs } from "../unit/loadTs.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));

/** src/live/view.ts as a script defining the global `Live`. */
export function liveViewScript() {
  return bundleTs("src/live/view.ts", "Live");
}

/**
 * Starts the scripted socket sending `packets` (Buffers) `intervalMs` apart after the page's
 * first message. `received` fills with what the page sent ({path} first, then {text} or
 * {binary: hex}).
 */
export async function scriptedStream(packets, intervalMs = 0) {
  const dir = mkdtempSync(join(tmpdir(), "tavo-stream-"));
  const file = join(dir, "packets");
  writeFileSync(file, Buffer.concat(packets.flatMap((p) => [Buffer.from(new Uint32Array([p.length]).buffer), p])));
  // Debian's python3 carries python3-websockets.
  const child = spawn("/usr/bin/python3", [join(here, "scripted_stream.py"), file, String(intervalMs)], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const port = Number(await new Promise((resolve) => lines.once("line", resolve)));
  const received = [];
  lines.on("line", (line) => received.push(JSON.parse(line)));
  return {
    port,
    received,
    stop() {
      child.kill();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/**
 * Runs `body(page)` on a loopback page (a secure context, as the program's shell is) holding
 * a canvas "stage" and the live view's script.
 */
export async function withLivePage(executablePath, body) {
  const script = await liveViewScript();
  const server = createServer((_, reply) =>
    reply.writeHead(200, { "Content-Type": "text/html" }).end("<canvas id=stage></canvas>"),
  );
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const profile = mkdtempSync(join(tmpdir(), "tavo-chromium-"));
  const args = ["--disable-background-networking", "--disable-component-update", "--no-first-run", "--no-default-browser-check"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const context = await chromium.launchPersistentContext(profile, { executablePath, headless: true, args });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    page.setDefaultTimeout(30000);
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.addScriptTag({ content: script });
    return await body(page);
  } finally {
    await context.close();
    server.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

// What the live view's browser tests share: the view bundled for a plain page, a scripted
// frame socket (python3-websockets), a loopback page origin and Debian's chromium.
import assert from "node:assert/strict";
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
 * first message; with a `window`, a coded-video packet also waits (5 s at most) until at
 * most `window - 1` pictures sent before it are unacknowledged. `received` fills with what
 * the page sent ({path} first, then {text} or {binary: hex}).
 */
export async function scriptedStream(packets, intervalMs = 0, window = 0) {
  const dir = mkdtempSync(join(tmpdir(), "tavo-stream-"));
  const file = join(dir, "packets");
  writeFileSync(file, Buffer.concat(packets.flatMap((p) => [Buffer.from(new Uint32Array([p.length]).buffer), p])));
  // Debian's python3 carries python3-websockets.
  const child = spawn("/usr/bin/python3", [join(here, "scripted_stream.py"), file, String(intervalMs), String(window)], {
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

/**
 * Runs a live view of host "h" on the page against the frame socket at `port` until the page
 * has received `bytes` bytes or painted `painted` frames and, with `until`, that function
 * (run in node) answers true (60 s at most), then leaves it. `ticket` is one ticket or a
 * list: as the program's command does, every ticket request gets the next one (the last
 * again once they run out). Answers what was decoded and painted, the commands the view
 * invoked and its status reports of each second (each with `traffic`, the bytes received by
 * then, and `pixel`, the canvas's middle pixel then).
 */
export async function watchLiveView(
  page,
  { port, ticket, bytes = Infinity, painted: enough = Infinity, until = null },
) {
  const tickets = Array.isArray(ticket) ? ticket : [ticket];
  if (until) await page.exposeFunction("__tavoLiveGoal", () => until());
  return page.evaluate(
    async ({ port, tickets, bytes, enough, asksNode }) => {
      const calls = [];
      let issued = 0;
      const invoke = async (name) => {
        calls.push(name);
        if (name !== "issue_remote_frame_ws_ticket") return null;
        return { port, ticket: tickets[Math.min(issued++, tickets.length - 1)] };
      };
      const canvas = document.getElementById("stage");
      let painted = 0;
      // The view paints a decoded picture by drawing it or by putting a copy of it.
      for (const way of ["drawImage", "putImageData"]) {
        const paint = CanvasRenderingContext2D.prototype[way];
        CanvasRenderingContext2D.prototype[way] = function (...a) {
          painted += 1;
          return paint.apply(this, a);
        };
      }
      const decoders = await Live.probeDecoders();
      const streams = new Live.LiveStreams();
      const middle = () => [...canvas.getContext("2d").getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data];
      const statuses = [];
      const onStatus = (s) => {
        if (s.fps !== undefined) statuses.push({ ...s, traffic: streams.traffic.get("h") ?? 0, pixel: middle() });
      };
      const view = new Live.LiveView({ streams, hostId: "h", targetId: "t", choice: { quality: "auto" }, canvas, onStatus }, { invoke });
      await view.start();
      const deadline = performance.now() + 60000;  // a loaded machine decodes slowly
      // Infinity does not survive the trip into the page: null stands for "no goal".
      const reached = () => (streams.traffic.get("h") ?? 0) >= (bytes ?? Infinity) || painted >= (enough ?? Infinity);
      const done = async () => reached() && (!asksNode || (await window.__tavoLiveGoal()));
      while (!(await done()) && performance.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      const pixel = middle();
      view.stop();
      return { decoders, painted, pixel, size: [canvas.width, canvas.height], calls, statuses };
    },
    {
      port,
      tickets,
      bytes: bytes === Infinity ? null : bytes,
      enough: enough === Infinity ? null : enough,
      asksNode: until !== null,
    },
  );
}

/** Where the start codes of an Annex-B stream are (at a 4-byte code's first zero). */
export function startCodes(bytes) {
  const at = [];
  for (let i = 0; i + 3 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) at.push(i > 0 && bytes[i - 1] === 0 ? i - 1 : i);
  }
  return at;
}

/** The type of the NAL unit whose start code is at `start`. */
export const nalType = (bytes, start) => bytes[start + (bytes[start + 2] === 1 ? 3 : 4)] & 0x1f;

/** An elementary stream with access unit delimiters, cut before each delimiter. */
export function splitAtDelimiters(stream) {
  const cuts = startCodes(stream).filter((at) => nalType(stream, at) === 9);
  return cuts.map((at, i) => stream.subarray(at, cuts[i + 1] ?? stream.length));
}

/** The coded-video packet of H.264 access unit `unit` of a `width` x `height` stream. */
export function h264Packet(unit, seq, width, height) {
  const header = Buffer.alloc(20);
  header.write("H264", 0, "latin1");
  header.writeUInt32LE(width, 4);
  header.writeUInt32LE(height, 8);
  header.writeUInt32LE(seq, 12);
  header.writeUInt32LE(startCodes(unit).some((at) => nalType(unit, at) === 5) ? 1 : 0, 16);
  return Buffer.concat([header, unit]);
}

/** A solid picture of `colour` (RGB), decoded by an H.264 decoder, at its size. */
export function assertPicture(result, width, height, colour) {
  assert.ok(result.decoders.h264, JSON.stringify(result.decoders));
  assert.deepEqual(result.size, [width, height]);
  for (let c = 0; c < 3; c++) assert.ok(Math.abs(result.pixel[c] - colour[c]) <= 10, `pixel ${result.pixel}`);
}

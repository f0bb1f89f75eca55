// The agent's eyes across processes: the official MCP SDK's client drives a controller
// `tavo-remote` whose gateway is on; the controller reaches a second `tavo-remote` hosting
// on its own Xvfb screen, painted with four known quadrants. The agent's captures come
// back pixel for pixel; with the host's capture switch off our own scope check refuses;
// a page showing the host live keeps its picture coming through the agent's captures; the
// display list names the screen's size.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { join } from "node:path";
import { inflateSync } from "node:zlib";
import { after, before, test } from "node:test";
import { openPage, scratch, startHost, startProgram, waitFor } from "../browser/appHarness.mjs";
import { agentFromStatus } from "./agentCalls.mjs";

const bin = process.env.TAVO_REMOTE_BIN;
const chromiumPath = process.env.TAVO_CHROMIUM;
const PIN = "eyes-2468-pin";
const WIDTH = 640;
const HEIGHT = 360;
const RED = [255, 0, 0];
const GREEN = [0, 255, 0];
const BLUE = [0, 0, 255];
const YELLOW = [255, 255, 0];
const OPTIONS = (capture) => ({
  mcpAllowed: true,
  mcpAllowFileRead: false,
  mcpAllowFileWrite: false,
  mcpAllowTerminalExec: false,
  mcpAllowScreenCapture: capture,
  mcpAllowGuiInput: false,
});

let host;
let controller;
let browser;
let page;
let agent;
let hostId;
let work;

/// Four quadrants (top-left, top-right, bottom-left, bottom-right) painted on the root
/// window of the host's X screen.
function paintQuadrants(colours) {
  const file = join(work.dir, `quadrants-${colours.flat().join("-")}.png`);
  const hex = (rgb) => `#${rgb.map((c) => c.toString(16).padStart(2, "0")).join("")}`;
  const [tl, tr, bl, br] = colours.map(hex);
  const half = `${WIDTH / 2}x${HEIGHT / 2}`;
  execFileSync("convert", ["(", "-size", half, `xc:${tl}`, `xc:${tr}`, "+append", ")", "(", "-size", half, `xc:${bl}`, `xc:${br}`, "+append", ")", "-append", file]);
  // display sets the root window's background and ends, with a status of 1 on this X server.
  spawnSync("display", ["-display", host.display, "-window", "root", file], { timeout: 15_000 });
  for (const [x, y] of [[0, 0], [WIDTH - 1, 0], [0, HEIGHT - 1], [WIDTH - 1, HEIGHT - 1]]) {
    assert.deepEqual(screenPixel(x, y), quadrant(colours, x, y), "the root window painted");
  }
}

/// One pixel of the host's X screen as it is now.
function screenPixel(x, y) {
  const text = execFileSync("import", ["-display", host.display, "-window", "root", "-crop", `1x1+${x}+${y}`, "txt:-"]).toString();
  const m = /#([0-9A-F]{4})([0-9A-F]{4})([0-9A-F]{4})/i.exec(text) ?? /#([0-9A-F]{2})([0-9A-F]{2})([0-9A-F]{2})\b/i.exec(text);
  if (!m) throw new Error(`no pixel in ${text}`);
  return m.slice(1, 4).map((h) => (h.length === 4 ? parseInt(h.slice(0, 2), 16) : parseInt(h, 16)));
}

/// The colour a monitor pixel should have.
const quadrant = (colours, x, y) => colours[(y < HEIGHT / 2 ? 0 : 2) + (x < WIDTH / 2 ? 0 : 1)];

/// A PNG's pixels as RGB triples: chunks read, IDAT inflated, scanline filters undone.
function decodePng(bytes) {
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  let at = 8;
  let ihdr;
  const idat = [];
  while (at < bytes.length) {
    const len = bytes.readUInt32BE(at);
    const type = bytes.toString("latin1", at + 4, at + 8);
    const data = bytes.subarray(at + 8, at + 8 + len);
    if (type === "IHDR") ihdr = { width: data.readUInt32BE(0), height: data.readUInt32BE(4), depth: data[8], colour: data[9] };
    if (type === "IDAT") idat.push(data);
    at += 12 + len;
  }
  assert.equal(ihdr.depth, 8);
  const channels = { 2: 3, 6: 4 }[ihdr.colour];
  assert.ok(channels, `colour type ${ihdr.colour}`);
  const raw = inflateSync(Buffer.concat(idat));
  const stride = ihdr.width * channels;
  const out = Buffer.alloc(stride * ihdr.height);
  for (let y = 0; y < ihdr.height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let i = 0; i < stride; i++) {
      const x = raw[y * (stride + 1) + 1 + i];
      const a = i >= channels ? out[y * stride + i - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + i] : 0;
      const c = i >= channels && y > 0 ? out[(y - 1) * stride + i - channels] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      out[y * stride + i] = (x + [0, a, b, (a + b) >> 1, paeth][filter]) & 0xff;
    }
  }
  const pixel = (px, py) => [...out.subarray(py * stride + px * channels, py * stride + px * channels + 3)];
  return { width: ihdr.width, height: ihdr.height, pixel };
}

/// Every pixel of a capture against the quadrants of the monitor rectangle it shows.
function assertShowsQuadrants(body, colours) {
  const png = decodePng(Buffer.from(body.image_base64, "base64"));
  assert.equal(png.width, body.width);
  assert.equal(png.height, body.height);
  const { x, y, width, height } = body.crop_rect;
  assert.equal(png.width, width, "the capture is not scaled");
  let wrong = 0;
  let first = null;
  for (let py = 0; py < png.height; py++) {
    for (let px = 0; px < png.width; px++) {
      const want = quadrant(colours, x + px, y + py);
      const got = png.pixel(px, py);
      if (got.some((v, i) => v !== want[i])) {
        wrong++;
        first ??= { px, py, got, want };
      }
    }
  }
  assert.equal(wrong, 0, `pixels differ, the first: ${JSON.stringify(first)}`);
}

const call = (name, args) => agent.call(name, args);
const succeeds = (name, args) => agent.succeeds(name, args);

const controllerCount = async () => (await host.invoke("get_agent_host_status")).active_controllers.length;

before(async () => {
  if (!bin) throw new Error("TAVO_REMOTE_BIN names no program");
  work = scratch("tavo-capture-road-");
  host = await startHost({ bin, pin: PIN, name: "eyes-host", width: WIDTH, height: HEIGHT });
  hostId = (await host.invoke("get_agent_host_status")).host_id;
  if (!chromiumPath) throw new Error("TAVO_CHROMIUM names no browser");
  // The controller's own page is its shell: the human's commands go through it.
  controller = await startProgram({ bin, name: "eyes-controller" });
  browser = await openPage(controller.url, chromiumPath);
  page = browser.page;
  await page.getByTestId("app-version").waitFor();
  controller.invoke = (command, args = {}) =>
    page.evaluate(([command, args]) => window.__TAVO_SHELL__.invoke(command, args), [command, args]);
  const on = await controller.invoke("set_mcp_gateway_enabled", { enabled: true });
  agent = await agentFromStatus(on, "tavo-capture-test");
});

after(async () => {
  await agent?.close();
  await browser?.close();
  await controller?.stop();
  await host?.stop();
  work?.remove();
});

async function humanConnects() {
  await controller.invoke("connect_remote_host", { addr: host.address, securityPin: PIN, remember: true });
  await waitFor(async () => (await controllerCount()) === 1, 20_000, "the human admitted");
}

async function humanLeaves() {
  await controller.invoke("disconnect_remote_host", { hostId });
  await waitFor(async () => (await controllerCount()) === 0, 20_000, "the human gone");
}

test("with the host's capture switch off the agent's capture is refused here", async () => {
  await host.invoke("set_agent_terminal_and_mcp_options", OPTIONS(false));
  await humanConnects();
  const inputsBefore = (await host.invoke("get_agent_host_status")).input_events_received;
  const { failed, body } = await call("tavo_screen_capture", { host_id: hostId });
  assert.equal(failed, true, JSON.stringify(body));
  assert.equal(body.error.code, "MCP_SCOPE_DENIED");
  // Our own check's words: the host's refusal would come back in its own.
  assert.equal(body.error.message, "controlled host has not granted MCP permission 'screen_capture'");
  assert.equal((await host.invoke("get_agent_host_status")).input_events_received, inputsBefore);
  await humanLeaves();
});

test("the agent's captures show the host's screen pixel for pixel and list its size", async () => {
  await host.invoke("set_agent_terminal_and_mcp_options", OPTIONS(true));
  const colours = [RED, GREEN, BLUE, YELLOW];
  paintQuadrants(colours);
  await humanConnects();

  const whole = await succeeds("tavo_screen_capture", { host_id: hostId });
  assert.match(whole.snapshot_token, /^snap_\d+_[0-9a-f]{12}$/);
  assert.deepEqual(whole.monitor_size, [WIDTH, HEIGHT]);
  assert.deepEqual(whole.crop_rect, { x: 0, y: 0, width: WIDTH, height: HEIGHT });
  assert.deepEqual(whole.scale, [1, 1]);
  assert.match(whole.dhash64_hex ?? "", /^[0-9a-f]{16}$/);
  assertShowsQuadrants(whole, colours);

  // A region across the middle, and one drawn on the first picture.
  const middle = await succeeds("tavo_screen_capture", { host_id: hostId, rect: { x: 300, y: 160, w: 40, h: 40 } });
  assert.deepEqual(middle.crop_rect, { x: 300, y: 160, width: 40, height: 40 });
  assertShowsQuadrants(middle, colours);
  const drawn = await succeeds("tavo_screen_capture", {
    host_id: hostId,
    rect: { x: 310, y: 170, width: 20, height: 20 },
    parent_snapshot_token: whole.snapshot_token,
  });
  assert.deepEqual(drawn.crop_rect, { x: 310, y: 170, width: 20, height: 20 });
  assertShowsQuadrants(drawn, colours);

  // The same screen against the first picture: unchanged, the hash equal.
  const again = await succeeds("tavo_screen_capture", { host_id: hostId, baseline_snapshot_token: whole.snapshot_token });
  assert.equal(again.changed, false);
  assert.equal(again.hamming_distance, 0);

  const displays = await succeeds("tavo_capture_displays", { host_id: hostId });
  assert.ok(displays.displays.some((d) => d.resolution[0] === WIDTH && d.resolution[1] === HEIGHT), JSON.stringify(displays.displays));
  assert.deepEqual(displays.monitor_size, [WIDTH, HEIGHT]);
  assert.equal(displays.image_base64, undefined);
  const thumbs = await succeeds("tavo_capture_displays", { host_id: hostId, include_thumbnails: true, max_edge: 320 });
  assert.deepEqual(thumbs.snapshot_size, [320, 180]);
  assert.equal(decodePng(Buffer.from(thumbs.image_base64, "base64")).width, 320);
  await humanLeaves();
});

test("a page showing the host live keeps its picture through the agent's captures", async () => {
  const colours = [RED, GREEN, BLUE, YELLOW];
  paintQuadrants(colours);
  await humanConnects();
  await page.getByTestId("nav-wall").click();
  await page.getByTestId("wall-tile").click();
  if (!(await page.getByTestId("section-stage").isVisible())) await page.getByTestId("nav-stage").click();
  await page.locator('[data-testid="stage-status"][data-phase="live"]').waitFor({ timeout: 60_000 });
  const stagePixel = (fx, fy) =>
    page.evaluate(([fx, fy]) => {
      const canvas = document.querySelector('[data-testid="stage-canvas"]');
      const data = canvas.getContext("2d").getImageData(Math.floor(canvas.width * fx), Math.floor(canvas.height * fy), 1, 1).data;
      return [...data].slice(0, 3);
    }, [fx, fy]);
  const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 40);
  await waitFor(async () => near(await stagePixel(0.25, 0.25), RED), 30_000, "the stage shows the quadrants");

  for (let i = 0; i < 3; i++) await succeeds("tavo_screen_capture", { host_id: hostId, max_edge: 320 });
  const swapped = [YELLOW, BLUE, GREEN, RED];
  paintQuadrants(swapped);
  // The page's stream goes on: it shows the new screen and still has a picture (the host
  // may already report the unchanged screen as still by the time the phase is read).
  await waitFor(async () => near(await stagePixel(0.25, 0.25), YELLOW), 30_000, "the stage follows the screen after the captures");
  assert.ok(["live", "still"].includes(await page.getByTestId("stage-status").getAttribute("data-phase")));
  const later = await succeeds("tavo_screen_capture", { host_id: hostId, max_edge: WIDTH });
  assertShowsQuadrants(later, swapped);
  assert.deepEqual(browser.problems, []);
});

// The agent's eyes across processes: the official MCP SDK's client drives a controller
// `tavo-remote` whose gateway is on; the controller reaches a second `tavo-remote` hosting
// on its own Xvfb screen, painted with four known quadrants. The agent's captures come
// back pixel for pixel; with the host's capture switch off our own scope check refuses;
// a page showing the host live keeps its picture coming through the agent's captures; the
// display list names the screen's size.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openPage, scratch, startHost, startProgram, waitFor } from "../browser/appHarness.mjs";
import { agentFromStatus } from "./agentCalls.mjs";
import {
  BLUE,
  GREEN,
  RED,
  YELLOW,
  assertCaptureShowsScreen,
  captureDifference,
  decodePng,
  paintQuadrants,
  readScreen,
  resizeScreen,
} from "./xScreen.mjs";

const bin = process.env.TAVO_REMOTE_BIN;
const chromiumPath = process.env.TAVO_CHROMIUM;
const PIN = "eyes-2468-pin";
const WIDTH = 640;
const HEIGHT = 360;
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

const paint = (colours, width = WIDTH, height = HEIGHT) => paintQuadrants(host.display, width, height, colours, work.dir);

/// Every pixel of a capture against the host's X screen as it is now.
const assertShowsScreen = (body) => assertCaptureShowsScreen(body, readScreen(host.display));

const call = (name, args) => agent.call(name, args);
const succeeds = (name, args) => agent.succeeds(name, args);
const refusedWith = (code, name, args) => agent.refusedWith(code, name, args);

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
  paint(colours);
  await humanConnects();

  const whole = await succeeds("tavo_screen_capture", { host_id: hostId });
  assert.match(whole.snapshot_token, /^snap_\d+_[0-9a-f]{12}$/);
  assert.deepEqual(whole.monitor_size, [WIDTH, HEIGHT]);
  assert.deepEqual(whole.crop_rect, { x: 0, y: 0, width: WIDTH, height: HEIGHT });
  assert.deepEqual(whole.scale, [1, 1]);
  assert.match(whole.dhash64_hex ?? "", /^[0-9a-f]{16}$/);
  assertShowsScreen(whole);

  // A region across the middle, and one drawn on the first picture.
  const middle = await succeeds("tavo_screen_capture", { host_id: hostId, rect: { x: 300, y: 160, w: 40, h: 40 } });
  assert.deepEqual(middle.crop_rect, { x: 300, y: 160, width: 40, height: 40 });
  assertShowsScreen(middle);
  const drawn = await succeeds("tavo_screen_capture", {
    host_id: hostId,
    rect: { x: 310, y: 170, width: 20, height: 20 },
    parent_snapshot_token: whole.snapshot_token,
  });
  assert.deepEqual(drawn.crop_rect, { x: 310, y: 170, width: 20, height: 20 });
  assertShowsScreen(drawn);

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
  paint([RED, GREEN, BLUE, YELLOW]);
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
  paint(swapped);
  // The page's stream goes on: it shows the new screen and still has a picture (the host
  // may already report the unchanged screen as still by the time the phase is read).
  await waitFor(async () => near(await stagePixel(0.25, 0.25), YELLOW), 30_000, "the stage follows the screen after the captures");
  assert.ok(["live", "still"].includes(await page.getByTestId("stage-status").getAttribute("data-phase")));
  const later = await succeeds("tavo_screen_capture", { host_id: hostId, max_edge: WIDTH });
  assertShowsScreen(later);
  assert.deepEqual(browser.problems, []);
});

test("after the host's screen changes size the agent sees it as it is now, and nothing of before acts", async () => {
  await host.invoke("set_agent_terminal_and_mcp_options", { ...OPTIONS(true), mcpAllowGuiInput: true });
  await controller.invoke("set_mcp_allow_operate", { allow: true });
  const inputs = async () => (await host.invoke("get_agent_host_status")).input_events_received;
  const targetSize = async () => {
    const hosts = await controller.invoke("list_connected_hosts");
    return hosts.find((h) => h.host_id === hostId)?.targets?.[0]?.resolution;
  };
  /// The first capture that shows the screen as it is now; one taken before the screen was
  /// repainted may come first, and while the new size is not delivered a capture may fail
  /// with a code that says to ask again, never show the screen of before.
  const currentCapture = (what) =>
    waitFor(async () => {
      const { failed, body } = await call("tavo_screen_capture", { host_id: hostId });
      if (failed) {
        assert.equal(body.error.retryable, true, JSON.stringify(body));
        return null;
      }
      return captureDifference(body, readScreen(host.display)) === null ? body : null;
    }, 20_000, what);

  paint([RED, RED, RED, RED]);
  await humanConnects();
  await succeeds("tavo_set_mode", { host_id: hostId, mode: "operate" });
  const before = await succeeds("tavo_screen_capture", { host_id: hostId });
  assert.deepEqual(before.monitor_size, [WIDTH, HEIGHT]);
  assertShowsScreen(before);

  // Smaller, and repainted.
  const [width, height] = [512, 300];
  resizeScreen(host.display, width, height);
  paint([GREEN, BLUE, YELLOW, RED], width, height);
  // The host tells its controller of its new size itself: the token of before acts no more,
  // before any capture, and no point of the old screen is counted by the host.
  await waitFor(async () => JSON.stringify(await targetSize()) === JSON.stringify([width, height]), 20_000, "the new size told");
  const counted = await inputs();
  await refusedWith("SNAPSHOT_EPOCH_CHANGED", "tavo_pointer_action", { host_id: hostId, snapshot_token: before.snapshot_token, x: 10, y: 10 });
  await refusedWith("SNAPSHOT_EPOCH_CHANGED", "tavo_pointer_action", {
    host_id: hostId,
    snapshot_token: before.snapshot_token,
    coord_space: "monitor",
    x: WIDTH - 40,
    y: HEIGHT - 30,
  });
  const smaller = await currentCapture("a capture of the smaller screen");
  assert.deepEqual(smaller.monitor_size, [width, height]);
  assert.ok(smaller.epoch > before.epoch, JSON.stringify([before.epoch, smaller.epoch]));
  // A point outside the screen as it is now is refused, one inside it acts.
  const outside = await refusedWith("COORD_OUT_OF_BOUNDS", "tavo_pointer_action", {
    host_id: hostId,
    snapshot_token: smaller.snapshot_token,
    coord_space: "monitor",
    x: WIDTH - 40,
    y: HEIGHT - 30,
  });
  assert.match(outside.message, new RegExp(`monitor bounds ${width}x${height}`));
  assert.equal(await inputs(), counted, "nothing refused reached the host");
  await succeeds("tavo_pointer_action", { host_id: hostId, snapshot_token: smaller.snapshot_token, coord_space: "monitor", x: width - 1, y: height - 1 });
  await waitFor(async () => (await inputs()) > counted, 10_000, "the click inside counted");

  // Back at the old size: the picture follows again, and the epoch rises again.
  resizeScreen(host.display, WIDTH, HEIGHT);
  paint([YELLOW, RED, GREEN, BLUE]);
  const again = await currentCapture("a capture of the screen at its old size");
  assert.deepEqual(again.monitor_size, [WIDTH, HEIGHT]);
  assert.ok(again.epoch > smaller.epoch, JSON.stringify([smaller.epoch, again.epoch]));
  await refusedWith("SNAPSHOT_EPOCH_CHANGED", "tavo_pointer_action", { host_id: hostId, snapshot_token: smaller.snapshot_token, x: 10, y: 10 });
  await succeeds("tavo_set_mode", { host_id: hostId, mode: "view" });
  await humanLeaves();
});

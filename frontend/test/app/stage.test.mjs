// The stage and the wall against real programs: a host on its own X screen showing two
// known colours side by side, a controller whose page shows that screen. The picture on
// the stage and the wall's thumbnail are compared with the X screen itself; keys, touches
// and phone buttons typed in the page are seen arriving by the host.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { test } from "node:test";
import { HOST_SCREEN, openPage, saveScreenshot, startHost, startProgram, testEnvironment, waitFor } from "../browser/appHarness.mjs";

const LEFT = [0x1e, 0x90, 0xff];
const RIGHT = [0xff, 0x8c, 0x00];
const hex = (rgb) => `#${rgb.map((c) => c.toString(16).padStart(2, "0")).join("")}`;
// Video coding may shift a flat colour a little.
const near = (a, b, tolerance = 40) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);

/// Two plain windows filling the left and the right half of the screen.
function paintHalves(display, width, height) {
  const env = { ...process.env, DISPLAY: display };
  const half = Math.floor(width / 2);
  const windows = [
    [LEFT, `${half}x${height}+0+0`],
    [RIGHT, `${width - half}x${height}+${half}+0`],
  ].map(([rgb, geometry]) =>
    spawn("xmessage", ["-geometry", geometry, "-bg", hex(rgb), "-fg", hex(rgb), "-buttons", "", " "], { env, stdio: "ignore" }),
  );
  return () => windows.forEach((w) => w.kill());
}

/// One pixel of the X screen as it is now.
function screenPixel(display, x, y) {
  const text = execFileSync("import", ["-display", display, "-window", "root", "-crop", `1x1+${x}+${y}`, "txt:-"]).toString();
  const m = /#([0-9A-F]{4})([0-9A-F]{4})([0-9A-F]{4})/i.exec(text) ?? /#([0-9A-F]{2})([0-9A-F]{2})([0-9A-F]{2})\b/i.exec(text);
  if (!m) throw new Error(`no pixel in ${text}`);
  return m.slice(1, 4).map((h) => (h.length === 4 ? parseInt(h.slice(0, 2), 16) : parseInt(h, 16)));
}

/// Pixels of the stage's canvas at fractions of its size.
const canvasPixels = (page, points) =>
  page.evaluate((points) => {
    const canvas = document.querySelector('[data-testid="stage-canvas"]');
    const context = canvas.getContext("2d");
    return points.map(([fx, fy]) => [...context.getImageData(Math.floor(canvas.width * fx), Math.floor(canvas.height * fy), 1, 1).data].slice(0, 3));
  }, points);

/// Pixels of the first thumbnail at fractions of its size.
const thumbnailPixels = (page, points) =>
  page.evaluate(async (points) => {
    const img = document.querySelector('[data-testid="thumbnail-picture"]');
    await img.decode();
    const canvas = new OffscreenCanvas(img.naturalWidth, img.naturalHeight);
    const context = canvas.getContext("2d");
    context.drawImage(img, 0, 0);
    return {
      width: img.naturalWidth,
      pixels: points.map(([fx, fy]) => [...context.getImageData(Math.floor(img.naturalWidth * fx), Math.floor(img.naturalHeight * fy), 1, 1).data].slice(0, 3)),
    };
  }, points);

const HALVES = [
  [0.25, 0.5],
  [0.75, 0.5],
];

test("the stage shows the host's screen and carries keys, touches and buttons to it; the wall shows its thumbnail", async (t) => {
  const { bin, chromiumPath } = testEnvironment();
  const { width, height } = HOST_SCREEN;
  const host = await startHost({ bin, width, height });
  t.after(() => host.stop());
  const unpaint = paintHalves(host.display, width, height);
  t.after(unpaint);
  await waitFor(
    () => near(screenPixel(host.display, width / 4, height / 2), LEFT, 0) && near(screenPixel(host.display, (3 * width) / 4, height / 2), RIGHT, 0),
    10_000,
    "the host's screen painted",
  );
  const controller = await startProgram({ bin, name: "controller" });
  t.after(() => controller.stop());
  const browser = await openPage(controller.url, chromiumPath);
  t.after(() => browser.close());
  const { page } = browser;

  await page.getByTestId("app-version").waitFor();
  const connected = await page.evaluate(
    ({ addr, pin }) => window.__TAVO_SHELL__.invoke("connect_remote_host", { addr, securityPin: pin, remember: false }),
    { addr: host.address, pin: host.pin },
  );

  // The wall: the host's one target with a picture of its screen, 384 px wide at most.
  await page.getByTestId("nav-wall").click();
  const tile = page.getByTestId("wall-tile");
  await tile.waitFor();
  assert.equal(await tile.getAttribute("data-host-id"), connected.host_id);
  await page.getByTestId("thumbnail-picture").waitFor({ timeout: 30_000 });
  const thumb = await thumbnailPixels(page, HALVES);
  assert.ok(thumb.width > 0 && thumb.width <= 384, `thumbnail width ${thumb.width}`);
  assert.ok(near(thumb.pixels[0], LEFT) && near(thumb.pixels[1], RIGHT), `thumbnail colours ${JSON.stringify(thumb.pixels)}`);
  await saveScreenshot(page, "wall");

  // What the stage's status says, in order, from before it shows: its phase and its rate.
  await page.evaluate(() => {
    const said = (window.__stageSaid = []);
    new MutationObserver(() => {
      const status = document.querySelector('[data-testid="stage-status"]');
      if (!status) return;
      const now = `${status.dataset.phase}|${status.querySelector('[data-testid="stage-fps"]')?.textContent ?? ""}`;
      if (said[said.length - 1] !== now) said.push(now);
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });

  // A click on the tile opens the target on the stage.
  await tile.click();
  if (!(await page.getByTestId("section-stage").isVisible())) await page.getByTestId("nav-stage").click();
  const picture = page.getByTestId("stage-picture");
  await picture.waitFor();
  // The host calls itself a phone: the page's pointer becomes a finger.
  assert.equal(await picture.getAttribute("data-input-mode"), "touch");
  // A picture was shown (the host may send it reduced on a loaded machine).
  await page
    .locator('[data-testid="stage-status"]:is([data-phase="live"], [data-phase="still"])')
    .waitFor({ timeout: 60_000 })
    .catch(async (error) => {
      await saveScreenshot(page, "stage-without-picture");
      throw error;
    });
  await waitFor(
    async () => {
      const [left, right] = await canvasPixels(page, HALVES);
      const screen = [screenPixel(host.display, width / 4, height / 2), screenPixel(host.display, (3 * width) / 4, height / 2)];
      return near(left, screen[0]) && near(right, screen[1]) && near(left, LEFT) && near(right, RIGHT);
    },
    30_000,
    "the stage's picture matches the host's screen",
  );
  // Over a live picture the status says so: not connecting, and no verdict on a loopback
  // connection whose round trip is a few milliseconds.
  const status = await page.getByTestId("stage-status").innerText();
  assert.doesNotMatch(status, /Connecting|degraded/i);
  await saveScreenshot(page, "stage");
  // The picture shows as live at once, its rate only once a whole second of it was counted.
  await page.getByTestId("stage-fps").waitFor({ timeout: 15_000 });
  const said = await page.evaluate(() => window.__stageSaid);
  const shown = said.filter((s) => /^(live|still)\|/.test(s));
  assert.ok(shown.length > 0, JSON.stringify(said));
  assert.equal(shown[0].split("|")[1], "", `the stage said ${JSON.stringify(said)}`);
  assert.match(shown.find((s) => s.split("|")[1] !== "") ?? "", /\|\d+ fps$/, JSON.stringify(said));

  const hostStatus = () => host.invoke("get_agent_host_status", {});
  const activity = async () => {
    const s = await hostStatus();
    return { count: s.input_events_received, kind: s.active_controllers[0]?.last_activity_kind };
  };
  const expectInput = async (before, atLeast, kind, what) =>
    waitFor(
      async () => {
        const now = await activity();
        return now.count >= before.count + atLeast && now.kind === kind ? now : null;
      },
      15_000,
      what,
    );

  // A drag across the picture: a press, moves and a lift of one finger.
  let before = await activity();
  const box = await page.getByTestId("stage-canvas").boundingBox();
  await page.mouse.move(box.x + box.width * 0.4, box.y + box.height * 0.5);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.6, box.y + box.height * 0.5, { steps: 4 });
  await page.mouse.up();
  before = await expectInput(before, 6, "touch_control", "the drag reached the host as touches");

  // Keys typed with the picture focused reach the host as key presses and releases.
  assert.ok(await picture.evaluate((el) => el === document.activeElement), "the picture has the keyboard");
  await page.keyboard.press("KeyA");
  await page.keyboard.press("Shift+Digit1");
  before = await expectInput(before, 6, "keyboard_input", "the keys reached the host");
  // A modifier held alone reaches the host when it is pressed, not only once it is let go.
  await page.keyboard.down("Alt");
  before = await expectInput(before, 1, "keyboard_input", "Alt held reached the host at its press");
  await page.keyboard.up("Alt");
  before = await expectInput(before, 1, "keyboard_input", "Alt let go reached the host");

  // The phone's buttons.
  await page.getByTestId("stage-nav-home").click();
  before = await expectInput(before, 1, "system_nav", "the home button reached the host");

  // A refusal of the host is shown as its message, never as its code.
  await page.getByTestId("stage-add-virtual-display").click();
  await page.getByTestId("toast").filter({ hasText: "Virtual extended displays are not supported on this host environment" }).waitFor();

  // The host ends the session: once the connected hosts no longer hold it (told by an
  // event, or read again when the stage is shown), the stage lets go of the picture.
  await host.invoke("disconnect_active_agent_sessions", { reason: "in_app_guard_disconnect" });
  await waitFor(
    async () => (await page.evaluate(() => window.__TAVO_SHELL__.invoke("list_connected_hosts", {}))).length === 0,
    20_000,
    "the controller dropped the host",
  );
  // The main window answers a kick by clearing the selection and showing the devices: the
  // stage, shown again, holds nothing ("no selection", or "gone" if it kept the host).
  const letGo = page.locator('[data-testid="stage-gone"], [data-testid="stage-empty"]');
  if (!(await letGo.isVisible())) {
    await page.getByTestId("nav-devices").click();
    await page.getByTestId("nav-stage").click();
  }
  await letGo.waitFor();
  assert.equal(await page.getByTestId("stage-canvas").count(), 0);
  assert.deepEqual(browser.problems, []);
});

// A host's X screen as the agent's captures are held to it: painted with known colours, read
// back whole through the X server's own image of its root window, and compared pixel by
// pixel with a capture's PNG.
//
//   paintQuadrants(display, 640, 360, [RED, GREEN, BLUE, YELLOW], dir);
//   assertCaptureShowsScreen(await agent.succeeds("tavo_screen_capture", {}), readScreen(display));
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { join } from "node:path";
import { inflateSync } from "node:zlib";

export const RED = [255, 0, 0];
export const GREEN = [0, 255, 0];
export const BLUE = [0, 0, 255];
export const YELLOW = [255, 255, 0];

/// A PNG's pixels as RGB triples: chunks read, IDAT inflated, scanline filters undone.
export function decodePng(bytes) {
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

/// The whole X screen of `display` as it is now, from the server's image of its root window.
export function readScreen(display) {
  const png = execFileSync("import", ["-display", display, "-window", "root", "-depth", "8", "PNG24:-"], {
    maxBuffer: 64 << 20,
  });
  return decodePng(png);
}

const hex = (rgb) => `#${rgb.map((c) => c.toString(16).padStart(2, "0")).join("")}`;

/// Four quadrants (top-left, top-right, bottom-left, bottom-right) painted as the root
/// window's background of a screen of `width` x `height`; returns once the screen shows them.
export function paintQuadrants(display, width, height, colours, dir) {
  const file = join(dir, `quadrants-${width}x${height}-${colours.flat().join("-")}.png`);
  const [tl, tr, bl, br] = colours.map(hex);
  const [w0, w1, h0, h1] = [Math.floor(width / 2), width - Math.floor(width / 2), Math.floor(height / 2), height - Math.floor(height / 2)];
  execFileSync("convert", [
    "(", "-size", `${w0}x${h0}`, `xc:${tl}`, "-size", `${w1}x${h0}`, `xc:${tr}`, "+append", ")",
    "(", "-size", `${w0}x${h1}`, `xc:${bl}`, "-size", `${w1}x${h1}`, `xc:${br}`, "+append", ")",
    "-append", file,
  ]);
  // display sets the root window's background and ends, with a status of 1 on this X server.
  spawnSync("display", ["-display", display, "-window", "root", file], { timeout: 15_000 });
  const screen = readScreen(display);
  assert.deepEqual([screen.width, screen.height], [width, height], "the screen's size");
  for (const [x, y] of [[0, 0], [width - 1, 0], [0, height - 1], [width - 1, height - 1]]) {
    assert.deepEqual(screen.pixel(x, y), quadrant(colours, width, height, x, y), "the root window painted");
  }
}

/// The colour of quadrants painted on a screen of `width` x `height` at (x, y).
export const quadrant = (colours, width, height, x, y) =>
  colours[(y < Math.floor(height / 2) ? 0 : 2) + (x < Math.floor(width / 2) ? 0 : 1)];

/// How a capture differs from the screen, or null when it shows it: every pixel of an
/// unscaled capture equals the screen's at its place; a scaled one equals the screen's
/// colour wherever the screen is of one colour all around the pixels it was made from.
export function captureDifference(body, screen) {
  const png = decodePng(Buffer.from(body.image_base64, "base64"));
  if (png.width !== body.width || png.height !== body.height) return `the PNG is ${png.width}x${png.height}, said ${body.width}x${body.height}`;
  if (screen.width !== body.monitor_size[0] || screen.height !== body.monitor_size[1]) {
    return `the capture's monitor is ${body.monitor_size.join("x")}, the screen ${screen.width}x${screen.height}`;
  }
  const { x, y, width, height } = body.crop_rect;
  const sx = width / png.width, sy = height / png.height;
  const same = (a, b) => a.every((v, i) => v === b[i]);
  let compared = 0;
  for (let py = 0; py < png.height; py++) {
    for (let px = 0; px < png.width; px++) {
      let want;
      if (sx === 1 && sy === 1) {
        want = screen.pixel(x + px, y + py);
      } else {
        // The screen's pixels the scaled one comes from, with one more on each side.
        const x0 = Math.max(0, x + Math.floor(px * sx) - 1), x1 = Math.min(screen.width - 1, x + Math.ceil((px + 1) * sx));
        const y0 = Math.max(0, y + Math.floor(py * sy) - 1), y1 = Math.min(screen.height - 1, y + Math.ceil((py + 1) * sy));
        want = screen.pixel(x0, y0);
        for (let qy = y0; qy <= y1 && want; qy++) for (let qx = x0; qx <= x1 && want; qx++) if (!same(screen.pixel(qx, qy), want)) want = null;
        if (!want) continue;
      }
      compared++;
      const got = png.pixel(px, py);
      if (!same(got, want)) return `pixel (${px}, ${py}) is ${got}, the screen's ${want}`;
    }
  }
  if (compared < (png.width * png.height) / 2) return `only ${compared} of ${png.width * png.height} pixels could be compared`;
  return null;
}

/// A capture shows the screen as it is, pixel for pixel.
export function assertCaptureShowsScreen(body, screen) {
  const difference = captureDifference(body, screen);
  assert.equal(difference, null, difference ?? "");
}

/// Changes the size of the X screen of `display` through RandR, as a display's owner would
/// (xrandr; at most the size the server started with).
export function resizeScreen(display, width, height) {
  const xrandr = (...args) => execFileSync("xrandr", ["-display", display, ...args], { timeout: 10_000 }).toString();
  const mode = `${width}x${height}`;
  if (!xrandr().split("\n").some((line) => line.trim().split(/\s+/)[0] === mode)) {
    xrandr("--newmode", mode, "0", String(width), "0", "0", "0", String(height), "0", "0", "0");
    xrandr("--addmode", "screen", mode);
  }
  xrandr("--output", "screen", "--mode", mode);
}

// The live view in Debian's chromium counts the pictures a person sees, not the units that
// come: Debian ffmpeg's libx264 codes a second and a half of moving picture, then four
// seconds of the same picture again (units that change nothing, as a host held back by its
// link sends them). While those come, the view's second says no new picture and no rate,
// how long the picture has not changed, and the canvas keeps the last picture.
//
//   node live_fresh_pictures.mjs <chromium path>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { h264Packet, scriptedStream, splitAtDelimiters, watchLiveView, withLivePage } from "./liveHarness.mjs";

const [executablePath] = process.argv.slice(2);
const dir = mkdtempSync(join(tmpdir(), "tavo-fresh-"));
const WIDTH = 320;
const HEIGHT = 240;
const MOVING = 45;
const STILL = 120;

function accessUnits() {
  const out = join(dir, "stream.h264");
  execFileSync("ffmpeg", [
    "-loglevel", "error", "-f", "lavfi", "-i",
    `testsrc2=size=${WIDTH}x${HEIGHT}:rate=30,trim=end_frame=${MOVING},tpad=stop_mode=clone:stop=${STILL}`,
    "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "600", "-qp", "26", "-pix_fmt", "yuv420p",
    "-x264-params", "aud=1", "-f", "h264", out,
  ]);
  return splitAtDelimiters(readFileSync(out));
}

const units = accessUnits();
assert.equal(units.length, MOVING + STILL);
const packets = units.map((unit, i) => h264Packet(unit, i + 1, WIDTH, HEIGHT));
// The repeated picture's units are the host's empty ones: a few dozen bytes each.
assert.ok(units.slice(MOVING + 1).every((u) => u.length < 200), units.slice(MOVING).map((u) => u.length).join(" "));

// A picture about every 33 ms, paced by the page's acknowledgements as a host paces them.
const { port, stop } = await scriptedStream(packets, 33, 2);
try {
  const total = packets.reduce((n, p) => n + p.length, 0);
  const result = await withLivePage(executablePath, (page) => watchLiveView(page, { port, ticket: "t", bytes: total }));
  const seconds = result.statuses.map(({ fps, rateKbps, unchangedMs, traffic, pixel }) => ({ fps, rateKbps, unchangedMs, traffic, pixel }));
  const said = JSON.stringify(seconds);
  // The moving picture counts.
  assert.ok(seconds.some((s) => s.fps > 0 && s.rateKbps > 0 && s.unchangedMs < 1000), said);
  // Units still come, and the second says that nothing new was shown for over a second.
  const held = seconds.find((s) => s.unchangedMs >= 1000 && s.traffic < total);
  assert.ok(held, said);
  assert.deepEqual([held.fps, held.rateKbps], [0, 0], said);
  // The last picture stays on the canvas, whole, to the end.
  assert.equal(held.pixel[3], 255, said);
  assert.deepEqual(result.pixel, held.pixel, said);
  console.log(JSON.stringify({ frames: packets.length, painted: result.painted, seconds: seconds.map((s) => [s.fps, s.unchangedMs]) }));
} finally {
  stop();
  rmSync(dir, { recursive: true, force: true });
}

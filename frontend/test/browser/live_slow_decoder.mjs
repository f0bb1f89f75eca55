// The live view in Debian's chromium when the decoder is slow for its first picture, as a
// software decoder on a loaded machine is: the picture may wait, but it must come. A
// scripted frame socket keeps sending H.264 (ffmpeg's libx264, a solid 0x3366cc picture);
// the page's VideoDecoder holds every picture back until 2.5 s after the page began, past
// the view's first patience for a new decoder. The view gives the decoder up for raw
// pictures, finds the host still sending H.264, tries the decoder again with more patience
// and paints.
//
//   node live_slow_decoder.mjs <chromium path>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { assertPicture, scriptedStream, watchLiveView, withLivePage } from "./liveHarness.mjs";

const [executablePath] = process.argv.slice(2);
const dir = mkdtempSync(join(tmpdir(), "tavo-slow-decoder-"));
const [WIDTH, HEIGHT] = [320, 240];

const startCodes = (b) => {
  const at = [];
  for (let i = 0; i + 3 < b.length; i++) if (b[i] === 0 && b[i + 1] === 0 && b[i + 2] === 1) at.push(i > 0 && b[i - 1] === 0 ? i - 1 : i);
  return at;
};
const nalType = (b, start) => b[start + (b[start + 2] === 1 ? 3 : 4)] & 0x1f;

const out = join(dir, "stream.h264");
execFileSync("ffmpeg", [
  "-loglevel", "error", "-f", "lavfi", "-i", `color=c=0x3366cc:size=${WIDTH}x${HEIGHT}:rate=30`, "-frames:v", "60",
  "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30", "-pix_fmt", "yuv420p",
  "-x264-params", "aud=1", "-f", "h264", out,
]);
const stream = readFileSync(out);
const cuts = startCodes(stream).filter((at) => nalType(stream, at) === 9);
const units = cuts.map((at, i) => stream.subarray(at, cuts[i + 1] ?? stream.length));
// 40 s of the group of pictures repeated, as a host that has only H.264 to send.
const packets = [];
for (let round = 0; round < 40; round++) {
  units.forEach((unit, i) => {
    const header = Buffer.alloc(20);
    header.write("H264", 0, "latin1");
    header.writeUInt32LE(WIDTH, 4);
    header.writeUInt32LE(HEIGHT, 8);
    header.writeUInt32LE(round * units.length + i + 1, 12);
    header.writeUInt32LE(startCodes(unit).some((at) => nalType(unit, at) === 5) ? 1 : 0, 16);
    packets.push(Buffer.concat([header, unit]));
  });
}

const { port, stop } = await scriptedStream(packets, 16);
try {
  const result = await withLivePage(executablePath, async (page) => {
    await page.evaluate((holdMs) => {
      const Real = VideoDecoder;
      const until = performance.now() + holdMs;
      globalThis.VideoDecoder = class extends Real {
        constructor(init) {
          super({
            ...init,
            output: (frame) => {
              const wait = until - performance.now();
              if (wait > 0) setTimeout(() => init.output(frame), wait);
              else init.output(frame);
            },
          });
        }
      };
      globalThis.VideoDecoder.isConfigSupported = Real.isConfigSupported.bind(Real);
    }, 2500);
    return watchLiveView(page, { port, ticket: "t", painted: 30 });
  });
  assertPicture(result, WIDTH, HEIGHT, [0x33, 0x66, 0xcc]);
  assert.ok(result.painted >= 30, `only ${result.painted} pictures painted`);
  // Subscribed for H.264, again for raw pictures, and again for H.264.
  assert.ok(result.calls.filter((c) => c === "subscribe_remote_stream").length >= 3, JSON.stringify(result.calls));
  console.log(JSON.stringify({ painted: result.painted }));
} finally {
  stop();
  rmSync(dir, { recursive: true, force: true });
}

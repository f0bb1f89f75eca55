// The live view in Debian's chromium when it falls behind the stream: the page's decoder
// holds its first pictures back and from then on gives one picture out for each one fed, a
// page at its capacity with a standing queue (as a page is after a slow start on a loaded
// machine: it drains only at its spare capacity, here none). The view must let the late
// pictures go and go on from a key frame, so that the picture shown at the end is the last
// one sent, not one a dozen pictures older. Debian ffmpeg's libx264 codes 4 s at 60 pictures
// a second, each a flat grey whose level tells it, with a key frame every half second.
//
//   node live_behind.mjs <chromium path>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { h264Packet, scriptedStream, splitAtDelimiters, withLivePage } from "./liveHarness.mjs";

const [executablePath] = process.argv.slice(2);
const dir = mkdtempSync(join(tmpdir(), "tavo-behind-"));
const [WIDTH, HEIGHT] = [320, 240];
const PICTURES = 240;
const LEVELS = 50;
const HELD = 12;

// Picture n is grey at luma 16 + 4 (n mod LEVELS).
const out = join(dir, "stream.h264");
execFileSync("ffmpeg", [
  "-loglevel", "error", "-f", "lavfi", "-i",
  `color=c=black:size=${WIDTH}x${HEIGHT}:rate=60,format=yuv420p,geq=lum='16+4*mod(N,${LEVELS})':cb=128:cr=128`,
  "-frames:v", String(PICTURES), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30",
  "-qp", "10", "-pix_fmt", "yuv420p", "-x264-params", "aud=1", "-f", "h264", out,
]);
const units = splitAtDelimiters(readFileSync(out));
assert.equal(units.length, PICTURES);
const packets = units.map((unit, i) => h264Packet(unit, i + 1, WIDTH, HEIGHT));

const { port, received, stop } = await scriptedStream(packets, 16);
try {
  const total = packets.reduce((n, p) => n + p.length, 0);
  const last = (PICTURES - 1) % LEVELS;
  const result = await withLivePage(executablePath, async (page) => {
    await page.evaluate((held) => {
      const Real = VideoDecoder;
      globalThis.VideoDecoder = class extends Real {
        constructor(init) {
          const waiting = [];
          let toHold = held;
          super({
            ...init,
            output: (frame) => {
              if (toHold > 0) {
                toHold -= 1;
                waiting.push(frame);
              } else if (waiting.length > 0) {
                waiting.push(frame);
                init.output(waiting.shift());
              } else {
                init.output(frame);
              }
            },
          });
          this.waiting = waiting;
        }
        // A reset decoder gives out nothing it held.
        reset() {
          for (const frame of this.waiting.splice(0)) frame.close();
          super.reset();
        }
      };
      globalThis.VideoDecoder.isConfigSupported = Real.isConfigSupported.bind(Real);
    }, HELD);
    return page.evaluate(
      async ({ port, total, last, levels }) => {
        const invoke = async (name) => (name === "issue_remote_frame_ws_ticket" ? { port, ticket: "t" } : null);
        const canvas = document.getElementById("stage");
        const streams = new Live.LiveStreams();
        const view = new Live.LiveView({ streams, hostId: "h", targetId: "t", choice: { quality: "auto" }, canvas }, { invoke });
        // The picture the canvas shows: its grey, back to limited range, in steps of 4.
        const shown = () =>
          canvas.width > 0 ? Math.round(((canvas.getContext("2d").getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data[0] * 219) / 255) / 4) % levels : -1;
        await view.start();
        // Until every packet came and the last picture is shown; 30 s at most, so that a view
        // left behind ends with the picture it shows then.
        const deadline = performance.now() + 30000;
        while (performance.now() < deadline && !((streams.traffic.get("h") ?? 0) >= total && shown() === last))
          await new Promise((r) => setTimeout(r, 20));
        const picture = shown();
        view.stop();
        return { picture, traffic: streams.traffic.get("h") ?? 0 };
      },
      { port, total, last, levels: LEVELS },
    );
  });
  assert.ok(result.traffic >= total, JSON.stringify(result));
  // Held back by a dozen pictures to the end, the view would show picture last - 12.
  assert.equal(result.picture, last, `the view shows picture ${result.picture} of ${last} at the end`);
  // It asked the host for a key frame (0x11, the keyframe flag at byte 5).
  assert.ok(received.some((m) => m.binary?.startsWith("11") && m.binary.slice(10, 12) === "01"), "no key frame asked for");
  console.log(JSON.stringify(result));
} finally {
  stop();
  rmSync(dir, { recursive: true, force: true });
}

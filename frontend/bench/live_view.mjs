// 1080p60 H.264 into the page, in one chromium: first a bare WebCodecs page decoding and
// painting the stream from memory, then the live view taking the same stream from our frame
// socket. Per frame: decode + paint time (decode() to the end of drawImage) and whether it
// was painted. Prints one JSON line.
//
//   node live_view.mjs <chromium path> <units file> <frame socket port> <ticket> <ready file>
// The units file holds 4-byte LE lengths + Annex B; the ready file is created when the
// live view is on the socket, so the host side starts sending.
import { readFileSync, writeFileSync } from "node:fs";
import { withLivePage } from "../test/browser/liveHarness.mjs";

const [executablePath, unitsFile, port, ticket, readyFile] = process.argv.slice(2);
const data = readFileSync(unitsFile);
const units = [];
for (let at = 0; at + 4 <= data.length; ) {
  const n = data.readUInt32LE(at);
  units.push([...data.subarray(at + 4, at + 4 + n)]);
  at += 4 + n;
}

// Records decode() times by timestamp and decode + paint per painted frame (drawn, or copied
// out and put).
// "shown" counts the animation frames that follow at least one new picture: of several
// pictures drawn within one display interval the screen shows only the last.
const instrument = () => {
  window.__fed = new Map();
  window.__out = new Map();
  window.__costs = [];
  window.__presentCosts = [];
  window.__unpresented = [];
  window.__painted = new Set();
  window.__shown = 0;
  window.__drawnSinceFrame = false;
  window.__queueMost = 0;
  if (window.__instrumented) return;
  window.__instrumented = true;
  // A picture drawn inside an animation frame callback is on screen with that frame; one
  // drawn between frames (the bare page draws from the decoder's callback) only with the
  // next. decode() to that moment is the time to the screen.
  const raf = window.requestAnimationFrame.bind(window);
  window.__inFrame = false;
  window.requestAnimationFrame = (callback) =>
    raf((time) => {
      window.__inFrame = true;
      try {
        callback(time);
      } finally {
        window.__inFrame = false;
      }
    });
  const onFrame = () => {
    if (window.__drawnSinceFrame) window.__shown += 1;
    window.__drawnSinceFrame = false;
    const now = performance.now();
    for (const fed of window.__unpresented) window.__presentCosts.push(now - fed);
    window.__unpresented = [];
    raf(onFrame);
  };
  raf(onFrame);
  // When each picture left the decoder, to tell a burst from the decoder from one that
  // arrived bunched.
  const Decoder = window.VideoDecoder;
  window.VideoDecoder = class extends Decoder {
    constructor(init) {
      super({
        ...init,
        output: (frame) => {
          window.__out.set(frame.timestamp, performance.now());
          init.output(frame);
        },
      });
    }
  };
  const decode = VideoDecoder.prototype.decode;
  VideoDecoder.prototype.decode = function (chunk) {
    window.__fed.set(chunk.timestamp, performance.now());
    const result = decode.call(this, chunk);
    window.__queueMost = Math.max(window.__queueMost, this.decodeQueueSize);
    return result;
  };
  const painted = (timestamp) => {
    const fed = window.__fed.get(timestamp);
    if (fed !== undefined) {
      window.__costs.push(performance.now() - fed);
      if (window.__inFrame) window.__presentCosts.push(performance.now() - fed);
      else window.__unpresented.push(fed);
    }
    window.__painted.add(timestamp);
    window.__drawnSinceFrame = true;
  };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (frame, ...rest) {
    const result = draw.call(this, frame, ...rest);
    painted(frame.timestamp);
    return result;
  };
  // A picture copied out of its frame and put on the canvas: the copy's buffer names it.
  const copiedFrom = new WeakMap();
  const copyTo = VideoFrame.prototype.copyTo;
  VideoFrame.prototype.copyTo = function (destination, ...rest) {
    copiedFrom.set(destination.buffer ?? destination, this.timestamp);
    return copyTo.call(this, destination, ...rest);
  };
  const put = CanvasRenderingContext2D.prototype.putImageData;
  CanvasRenderingContext2D.prototype.putImageData = function (image, ...rest) {
    const result = put.call(this, image, ...rest);
    const timestamp = copiedFrom.get(image.data.buffer);
    if (timestamp !== undefined) painted(timestamp);
    return result;
  };
};
const percentile = (xs, p) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length * p)] ?? NaN;
const median = (xs) => percentile(xs, 0.5);

const result = await withLivePage(executablePath, async (page) => {
  // The live view first: the socket's ticket is good for 15 s from issue.
  await page.evaluate(instrument);
  const livePromise = page.evaluate(
    async ({ port, ticket, frames }) => {
      const invoke = async (name) => (name === "issue_remote_frame_ws_ticket" ? { port, ticket } : null);
      const canvas = document.getElementById("stage");
      // The page's frame sockets and their traffic, shared with the wait for the socket below.
      const streams = (window.__streams = new Live.LiveStreams());
      const view = new Live.LiveView({ streams, hostId: "bench", targetId: "t", choice: { quality: "auto" }, canvas }, { invoke });
      await view.start();
      const deadline = performance.now() + 60000;
      let last = -1;
      let still = 0;
      // Until every frame is painted, or nothing new came for 2 s.
      while (window.__painted.size < frames && performance.now() < deadline && still < 100) {
        await new Promise((r) => setTimeout(r, 20));
        const got = streams.traffic.get("bench") ?? 0;
        still = got === last ? still + 1 : 0;
        last = got;
      }
      view.stop();
      // Each picture decoded but never painted (its successor replaced it while it waited
      // for the animation frame): the gap to that successor at decode() and at the output.
      const stamps = [...window.__fed.keys()].sort((a, b) => a - b);
      const replaced = [];
      for (let i = 0; i + 1 < stamps.length; i++) {
        const [t, next] = [stamps[i], stamps[i + 1]];
        if (window.__painted.has(t) || !window.__out.has(t)) continue;
        replaced.push({
          seq: t,
          fedGap: window.__fed.get(next) - window.__fed.get(t),
          outGap: (window.__out.get(next) ?? NaN) - window.__out.get(t),
        });
      }
      const fedGaps = stamps.slice(1).map((t, i) => window.__fed.get(t) - window.__fed.get(stamps[i]));
      return {
        replaced,
        fedGaps,
        costs: window.__costs,
        presentCosts: window.__presentCosts,
        painted: window.__painted.size,
        decoded: window.__out.size,
        queueMost: window.__queueMost,
        shown: window.__shown,
        bytes: streams.traffic.get("bench") ?? 0,
      };
    },
    { port: Number(port), ticket, frames: units.length },
  );
  // The host side starts once the page is on the socket.
  for (let i = 0; i < 500 && !(await page.evaluate(() => window.__streams?.sockets.has("bench") ?? false)); i++) await new Promise((r) => setTimeout(r, 10));
  writeFileSync(readyFile, "on");
  const live = await livePromise;

  await page.evaluate(instrument);
  const bare = await page.evaluate(async (units) => {
    const canvas = document.getElementById("stage");
    const context = canvas.getContext("2d");
    const codec = (await Live.probeDecoders()).h264;
    const decoder = new VideoDecoder({
      output: (frame) => {
        if (canvas.width !== frame.displayWidth) [canvas.width, canvas.height] = [frame.displayWidth, frame.displayHeight];
        context.drawImage(frame, 0, 0);
        frame.close();
      },
      error: () => undefined,
    });
    decoder.configure({ ...codec, optimizeForLatency: true });
    for (let i = 0; i < units.length; i++) {
      const unit = new Uint8Array(units[i]);
      decoder.decode(new EncodedVideoChunk({ type: i % 60 === 0 ? "key" : "delta", timestamp: i + 1, data: unit }));
      await new Promise((r) => setTimeout(r, 1000 / 60));
    }
    await decoder.flush();
    decoder.close();
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return {
      costs: window.__costs,
      presentCosts: window.__presentCosts,
      painted: window.__painted.size,
      queueMost: window.__queueMost,
      shown: window.__shown,
    };
  }, units);

  return { bare, live };
});

const bareMs = median(result.bare.costs);
const replaced = result.live.replaced;
const count = (xs, f) => xs.filter(f).length;
// A replacement counts as arriving bunched when the successor's decode() came within 8 ms,
// as a decoder burst when the successor arrived spaced but left the decoder within 8 ms.
const replacement = {
  replaced: replaced.length,
  arrived_bunched: count(replaced, (r) => r.fedGap < 8),
  decoder_burst: count(replaced, (r) => r.fedGap >= 8 && r.outGap < 8),
  spaced_both: count(replaced, (r) => r.fedGap >= 8 && r.outGap >= 8),
  fed_gap_median_ms: median(replaced.map((r) => r.fedGap)),
  out_gap_median_ms: median(replaced.map((r) => r.outGap)),
  all_fed_gaps_under_8ms: count(result.live.fedGaps, (g) => g < 8),
  all_fed_gaps_over_25ms: count(result.live.fedGaps, (g) => g > 25),
  // Where the replaced pictures were: the first second (the view catching up with the
  // stream after its first paints) or later.
  replaced_in_first_second: count(replaced, (r) => r.seq <= 60),
};
const liveMs = median(result.live.costs);
console.log(
  JSON.stringify({
    frames: units.length,
    bare_painted: result.bare.painted,
    live_painted: result.live.painted,
    bare_shown: result.bare.shown,
    live_shown: result.live.shown,
    live_bytes: result.live.bytes,
    painted_pct: (100 * result.live.painted) / units.length,
    // Pictures that never left the view's decoder: not fed (waiting for a key frame) or let
    // go when the view skipped ahead to one.
    skipped: units.length - result.live.decoded,
    decoded_painted_pct: (100 * result.live.painted) / result.live.decoded,
    bare_queue_most: result.bare.queueMost,
    live_queue_most: result.live.queueMost,
    bare_ms: bareMs,
    live_ms: liveMs,
    ratio: liveMs / bareMs,
    bare_p95_ms: percentile(result.bare.costs, 0.95),
    live_p95_ms: percentile(result.live.costs, 0.95),
    bare_to_screen_ms: median(result.bare.presentCosts),
    live_to_screen_ms: median(result.live.presentCosts),
    to_screen_ratio: median(result.live.presentCosts) / median(result.bare.presentCosts),
    ...replacement,
  }),
);

// The live view decoding real H.264 in Debian's chromium (WebCodecs): coded-video packets of
// an Annex-B stream reach the page over a scripted frame socket; every frame must be
// decoded, painted in the stream's colour and acknowledged over the socket.
//
//   node live_decode.mjs <chromium path> ffmpeg               Debian ffmpeg's libx264
//   node live_decode.mjs <chromium path> <access units file>  4-byte LE length + Annex B each
//   both paint a solid 0x3366cc picture.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { assertPicture, h264Packet, scriptedStream, splitAtDelimiters, watchLiveView, withLivePage } from "./liveHarness.mjs";

const [executablePath, source] = process.argv.slice(2);
const dir = mkdtempSync(join(tmpdir(), "tavo-decode-"));
const WIDTH = 320;
const HEIGHT = 240;
const COLOUR = [0x33, 0x66, 0xcc];

function readUnits(path) {
  const data = readFileSync(path);
  const units = [];
  for (let at = 0; at + 4 <= data.length; ) {
    const length = data.readUInt32LE(at);
    units.push(data.subarray(at + 4, at + 4 + length));
    at += 4 + length;
  }
  return units;
}

function accessUnits() {
  if (source !== "ffmpeg") return readUnits(source);
  const out = join(dir, "stream.h264");
  execFileSync("ffmpeg", [
    "-loglevel", "error", "-f", "lavfi", "-i", `color=c=0x3366cc:size=${WIDTH}x${HEIGHT}:rate=30`, "-frames:v", "60",
    "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30", "-pix_fmt", "yuv420p",
    "-x264-params", "aud=1", "-f", "h264", out,
  ]);
  return splitAtDelimiters(readFileSync(out));
}

const units = accessUnits();
assert.ok(units.length >= 30, `${units.length} access units`);
const packets = units.map((unit, i) => h264Packet(unit, i + 1, WIDTH, HEIGHT));
assert.equal(packets[0].readUInt32LE(16), 1, "the stream starts with a key frame");
// Paced by the page's acknowledgements, as a host paces its video: at most two pictures at
// the decoder, so a decoder a loaded machine slows is never stalled by the view's rules
// (three fed and half a second dark) and every picture is still decoded.
const { port, received, stop } = await scriptedStream(packets, 16, 2);
// The page's acknowledgements of decoded pictures, as the socket received them.
const acknowledged = () =>
  received
    .filter((m) => m.binary && m.binary.startsWith("11") && m.binary.slice(10, 12) === "00")
    .map((m) => Buffer.from(m.binary, "hex"));
try {
  const total = packets.reduce((n, p) => n + p.length, 0);
  // Watched until the last picture is acknowledged: every one was decoded by then.
  const result = await withLivePage(executablePath, (page) =>
    watchLiveView(page, { port, ticket: "t", bytes: total, until: () => acknowledged().length >= packets.length }),
  );
  assertPicture(result, WIDTH, HEIGHT, COLOUR);
  // Every frame is decoded; one that arrives within 18 ms of the last paint may be replaced
  // by the next before its animation frame, so paints can be fewer.
  assert.ok(result.painted > 0 && result.painted <= packets.length, String(result.painted));
  const acks = acknowledged();
  for (const ack of acks) assert.ok(ack.length === 8 || ack.length === 12, ack.toString("hex"));
  assert.deepEqual(acks.map((a) => a.readUInt32LE(1)), packets.map((_, i) => i + 1));
  assert.ok(result.calls.includes("subscribe_remote_stream"));
  console.log(JSON.stringify({ source, frames: packets.length, painted: result.painted, decoder: result.decoders.h264 }));
} finally {
  stop();
  rmSync(dir, { recursive: true, force: true });
}

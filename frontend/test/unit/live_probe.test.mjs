// The decoder configurations the page tries, in order.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { decoderCandidates } = await loadTs("src/live/probe.ts");

test("H.265 is tried only off Windows and Android; H.264 with hardware first", () => {
  const linux = decoderCandidates("Mozilla/5.0 (X11; Linux x86_64) Chrome/140");
  assert.deepEqual(linux.hevc.map((c) => c.codec), ["hvc1.1.6.L120.B0", "hev1.1.6.L120.B0", "hvc1.1.6.L93.B0", "hev1.1.6.L93.B0"]);
  for (const ua of ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Mozilla/5.0 (Linux; Android 14; Pixel)"]) {
    assert.deepEqual(decoderCandidates(ua).hevc, []);
  }
  const h264 = linux.h264;
  assert.deepEqual([h264[0], h264.at(-1)], [
    { codec: "avc1.64002a", hardwareAcceleration: "prefer-hardware" },
    { codec: "avc1.42001f", hardwareAcceleration: "no-preference" },
  ]);
  const half = h264.length / 2;
  assert.ok(h264.slice(0, half).every((c) => c.hardwareAcceleration === "prefer-hardware"));
  assert.deepEqual(h264.slice(half).map((c) => c.codec), h264.slice(0, half).map((c) => c.codec));
});

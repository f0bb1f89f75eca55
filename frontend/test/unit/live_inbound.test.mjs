// Packets from the frame socket: cursor, audio, coded video and raw frames.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { parseInbound, cursorCss, advancesSequence } = await loadTs("src/live/inbound.ts");

function bytes(length, fill) {
  const b = new Uint8Array(length);
  fill?.(new DataView(b.buffer), b);
  return b;
}

function rawFrame(width, height, seq, extra = 0) {
  return bytes(12 + width * height * 4 + extra, (d) => {
    d.setUint32(0, width, true);
    d.setUint32(4, height, true);
    d.setUint32(8, seq, true);
  });
}

function audio({ codec = 1, channels = 2, rate = 48000, samples = 4, payload }) {
  const p = payload ?? (codec === 1 ? 8 + samples : samples * Math.min(2, Math.max(1, channels)) * 2);
  return bytes(16 + p, (d, b) => {
    b[0] = 19;
    b[1] = codec;
    b[2] = channels;
    d.setUint32(4, rate, true);
    d.setUint16(12, samples, true);
    d.setUint16(14, p, true);
  });
}

test("cursor messages map their shape index and visibility", () => {
  const cases = [
    [0, 1, "default"],
    [1, 1, "pointer"],
    [2, 1, "text"],
    [6, 1, "ew-resize"],
    [9, 1, "nesw-resize"],
    [11, 1, "wait"],
    [12, 1, "default"],
    [13, 1, "none"],
    [77, 1, "default"],
    [1, 0, "default"],
  ];
  for (const [shape, visible, css] of cases) {
    assert.deepEqual(parseInbound(Uint8Array.of(8, shape, visible, 0, 0, 0, 0)), { kind: "cursor", css }, `${shape}/${visible}`);
    assert.equal(cursorCss(shape, visible !== 0), css);
  }
});

test("a 7-byte message that is not a cursor is a raw frame too short to draw", () => {
  assert.deepEqual(parseInbound(Uint8Array.of(9, 1, 1, 0, 0, 0, 0)), { kind: "ignored" });
  assert.deepEqual(parseInbound(Uint8Array.of(8, 1, 1, 0, 0, 0, 0, 0)), { kind: "ignored" });
});

test("audio headers are read and clamped", () => {
  const a = parseInbound(audio({ codec: 0, channels: 7, rate: 0, samples: 3 }));
  assert.equal(a.kind, "audio");
  assert.deepEqual([a.adpcm, a.channels, a.sampleRate, a.samples, a.payload.length], [false, 2, 24000, 3, 12]);
  assert.equal(parseInbound(audio({ channels: 0, rate: 4000 })).sampleRate, 8000);
  assert.equal(parseInbound(audio({ channels: 0, rate: 4000 })).channels, 1);
  assert.equal(parseInbound(audio({ rate: 96000 })).sampleRate, 48000);
  const adpcm = parseInbound(audio({ codec: 1, samples: 5 }));
  assert.deepEqual([adpcm.adpcm, adpcm.payload.length], [true, 13]);
});

test("audio whose length equations fail is not audio", () => {
  const wrongTotal = audio({});
  const longer = new Uint8Array(wrongTotal.length + 1);
  longer.set(wrongTotal);
  const cases = [longer, audio({ codec: 2 }), audio({ samples: 0, payload: 8 }), audio({ codec: 1, samples: 10, payload: 17 })];
  for (const b of cases) assert.notEqual(parseInbound(b).kind, "audio");
});

test("coded video needs the magic and more than 20 bytes", () => {
  const v = bytes(25, (d, b) => {
    b.set([0x48, 0x32, 0x36, 0x34]);
    d.setUint32(4, 1920, true);
    d.setUint32(8, 1080, true);
    d.setUint32(12, 77, true);
    d.setUint32(16, 3, true);
    b.set([0, 0, 0, 1, 0x65], 20);
  });
  const parsed = parseInbound(v);
  assert.equal(parsed.kind, "video");
  assert.deepEqual([parsed.width, parsed.height, parsed.seq, parsed.key, parsed.hevc], [1920, 1080, 77, true, true]);
  assert.deepEqual([...parsed.accessUnit], [0, 0, 0, 1, 0x65]);
  // Exactly 20 bytes is a header without an access unit: a raw frame far too short.
  assert.equal(parseInbound(v.subarray(0, 20)).kind, "ignored");
  const bad = v.slice();
  bad[3] = 0x35;
  assert.equal(parseInbound(bad).kind, "ignored");
});

test("raw frames are drawn only with a size and all their pixels", () => {
  const f = parseInbound(rawFrame(2, 3, 9, 5));
  assert.deepEqual([f.kind, f.width, f.height, f.seq, f.rgba.length], ["raw", 2, 3, 9, 24]);
  assert.equal(parseInbound(rawFrame(2, 3, 9).subarray(0, 35)).kind, "ignored");
  assert.equal(parseInbound(rawFrame(0, 3, 9)).kind, "ignored");
  assert.equal(parseInbound(rawFrame(3, 0, 9)).kind, "ignored");
  // Sizes that would need more than a buffer can hold are ignored, not wrapped.
  const huge = rawFrame(1, 1, 1);
  new DataView(huge.buffer).setUint32(0, 0xffffffff, true);
  new DataView(huge.buffer).setUint32(4, 0xffffffff, true);
  assert.equal(parseInbound(huge).kind, "ignored");
});

test("a raw frame 19 pixels wide that passes the audio test is raw only in raw mode", () => {
  // Width 19, height 1: 12 + 76 = 88 bytes. As audio: codec 0, 0 channels -> 1, payload
  // length at bytes 14-15 = 72 = 88 - 16, samples at bytes 12-13 = 36 (PCM needs 72).
  const frame = rawFrame(19, 1, 5);
  const d = new DataView(frame.buffer);
  d.setUint16(12, 36, true);
  d.setUint16(14, 72, true);
  assert.equal(parseInbound(frame, false).kind, "audio");
  const raw = parseInbound(frame, true);
  assert.deepEqual([raw.kind, raw.width, raw.height, raw.seq], ["raw", 19, 1, 5]);
  // Audio whose bytes do not also satisfy the raw equation exactly stays audio in raw mode.
  assert.equal(parseInbound(audio({ codec: 0, channels: 1, samples: 4 }), true).kind, "audio");
});

test("the last sequence advances, and restarts after a new stream", () => {
  const cases = [
    [5, 4, true],
    [4, 4, false],
    [3, 4, false],
    [2, 17, true],
    [5, 17, false],
    [2, 16, false],
  ];
  for (const [seq, last, want] of cases) assert.equal(advancesSequence(seq, last), want, `${seq} after ${last}`);
});

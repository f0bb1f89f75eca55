// The coded-video decoder's bookkeeping: key frames, gaps, fallbacks and stalls.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { DecodeGate, commandAckDue, paintAtOnce } = await loadTs("src/live/decodeGate.ts");

test("the decoder waits for a key frame, and for another after a gap", () => {
  const g = new DecodeGate();
  const feed = (seq, key, now) => g.onMessage(seq, key, now);
  assert.deepEqual(feed(1, false, 0), { decode: false, requestKeyframe: true });
  assert.deepEqual(feed(2, false, 100), { decode: false, requestKeyframe: false });
  assert.deepEqual(feed(3, false, 250), { decode: false, requestKeyframe: true });
  assert.deepEqual(feed(4, true, 260), { decode: true, requestKeyframe: false });
  assert.deepEqual(feed(5, false, 270), { decode: true, requestKeyframe: false });
  assert.deepEqual(feed(7, false, 280), { decode: false, requestKeyframe: false });
  assert.deepEqual(feed(8, false, 600), { decode: false, requestKeyframe: true });
  assert.deepEqual(feed(0xffffffff, true, 610), { decode: true, requestKeyframe: false });
  assert.deepEqual(feed(0, false, 620), { decode: true, requestKeyframe: false });
});

test("H.265 gives way to H.264 after six slow frames in a row or two errors", () => {
  const slow = new DecodeGate();
  const verdicts = [40, 40, 20, 40, 40, 40, 40, 40, 40].map((ms, i) => slow.onOutput("hevc", ms, i));
  assert.deepEqual(verdicts.map((v) => v.fallback ?? "-"), ["-", "-", "-", "-", "-", "-", "-", "-", "h264"]);
  const failing = new DecodeGate();
  assert.deepEqual(failing.onError("hevc"), { reset: true, requestKeyframe: true });
  assert.deepEqual(failing.onError("hevc"), { fallback: "h264" });
});

test("H.264 gives way to raw frames after ten errors or 24 messages in 1,500 ms without output", () => {
  const failing = new DecodeGate();
  for (let i = 0; i < 9; i++) assert.equal(failing.onError("h264").fallback, undefined);
  assert.deepEqual(failing.onError("h264"), { fallback: "raw" });

  const silent = new DecodeGate();
  for (let seq = 1; seq <= 24; seq++) silent.onMessage(seq, seq === 1, seq * 10);
  assert.deepEqual(silent.check("h264", 24, 1000), {});
  assert.deepEqual(silent.check("h264", 24, 1510), { fallback: "raw" });
});

test("a decoder that produced frames and then stalls is reset", () => {
  const started = () => {
    const g = new DecodeGate();
    g.onMessage(1, true, 0);
    g.onOutput("h264", 5, 10);
    return g;
  };
  const deep = started();
  assert.deepEqual(deep.check("h264", 37, 20), { reset: true, requestKeyframe: true });
  assert.equal(deep.onMessage(2, false, 30).decode, false);

  const queued = started();
  assert.deepEqual(queued.check("h264", 11, 100), {});
  assert.deepEqual(queued.check("h264", 11, 1000), {});
  assert.deepEqual(queued.check("h264", 11, 1001), { reset: true, requestKeyframe: true });

  const silent = started();
  [2, 3, 4].forEach((seq) => silent.onMessage(seq, false, 100));
  assert.deepEqual(silent.check("h264", 3, 459), {});
  assert.deepEqual(silent.check("h264", 3, 460), { reset: true, requestKeyframe: true });
});

test("acknowledgements by command are limited per host to one every 45 ms", () => {
  assert.deepEqual([commandAckDue("a", 0), commandAckDue("a", 44), commandAckDue("b", 44), commandAckDue("a", 45)], [true, false, true, true]);
});

test("a decoded frame is painted at once after 18 ms, or when it has waited 90 ms", () => {
  assert.equal(paintAtOnce(100, -1, 100), true);
  assert.equal(paintAtOnce(100, 82, 100), true);
  assert.equal(paintAtOnce(100, 83, 100), false);
  assert.equal(paintAtOnce(190, 189, 100), true);
});

// The coded-video decoder's bookkeeping: key frames, gaps, fallbacks and stalls.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { DecodeGate, CommandAckPacer, paintAtOnce } = await loadTs("src/live/decodeGate.ts");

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

test("a decoder tried again after it was given up on waits longer for its first picture", () => {
  for (const [patience, givenUpAt] of [[undefined, 1510], [3000, 3010], [24000, 24010]]) {
    const g = new DecodeGate();
    if (patience !== undefined) g.setPatience(patience);
    for (let seq = 1; seq <= 24; seq++) g.onMessage(seq, seq === 1, seq * 10);
    assert.deepEqual(g.check("h264", 24, givenUpAt - 20), {}, String(patience));
    assert.deepEqual(g.check("h264", 24, givenUpAt), { fallback: "raw" }, String(patience));
  }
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

test("a reset decoder is measured afresh: from its own first picture, or given up on like a new one", () => {
  const g = new DecodeGate();
  g.onMessage(1, true, 0);
  g.onOutput("h264", 5, 10);
  assert.deepEqual(g.check("h264", 37, 20), { reset: true, requestKeyframe: true });
  // The next key frame reaches the new decoder long after the old one's last picture; it
  // gets time for its first picture instead of another reset after three messages.
  [61, 62, 63, 64].forEach((seq) => g.onMessage(seq, seq === 61, 1000 + seq));
  assert.deepEqual(g.check("h264", 4, 1100), {});
  g.onOutput("h264", 90, 1150);
  [65, 66, 67].forEach((seq) => g.onMessage(seq, false, 1160));
  assert.deepEqual(g.check("h264", 3, 1599), {});
  assert.deepEqual(g.check("h264", 3, 1600), { reset: true, requestKeyframe: true });
  // A reset decoder that never gives a picture ends in raw frames, as a new one would.
  for (let seq = 121; seq < 145; seq++) g.onMessage(seq, seq === 121, 2000 + seq);
  assert.deepEqual(g.check("h264", 24, 3000), {});
  assert.deepEqual(g.check("h264", 24, 3621), { fallback: "raw" });
});

test("a decoder that stays behind is emptied for the next key frame, at most every 250 ms", () => {
  const g = new DecodeGate();
  g.onMessage(1, true, 0);
  g.onOutput("h264", 5, 10);
  // A burst of pictures waiting that drains within 100 ms is no reason.
  assert.deepEqual(g.check("h264", 1, 20, 8), {});
  assert.deepEqual(g.check("h264", 1, 119, 5), {});
  assert.deepEqual(g.check("h264", 1, 120, 3), {});
  // More than three waiting for 100 ms while pictures come out: let go of them and ask for
  // a key frame.
  assert.deepEqual(g.check("h264", 1, 130, 4), {});
  g.onOutput("h264", 5, 200);
  assert.deepEqual(g.check("h264", 1, 229, 9), {});
  assert.deepEqual(g.check("h264", 1, 230, 9), { skip: true, requestKeyframe: true });
  // Nothing is fed until it comes, and it is asked for again as after a gap.
  assert.deepEqual(g.onMessage(2, false, 240), { decode: false, requestKeyframe: false });
  assert.deepEqual(g.onMessage(3, false, 480), { decode: false, requestKeyframe: true });
  assert.deepEqual(g.onMessage(4, true, 490), { decode: true, requestKeyframe: false });
  // The emptied decoder is measured afresh: nothing is skipped before its first picture.
  assert.deepEqual(g.check("h264", 1, 600, 9), {});
  g.onOutput("h264", 5, 610);
  assert.deepEqual(g.check("h264", 1, 620, 5), {});
  // None out for 100 ms: the stall rules' to judge, not a skip.
  assert.deepEqual(g.check("h264", 1, 720, 5), {});
  g.onOutput("h264", 5, 721);
  assert.deepEqual(g.check("h264", 1, 722, 5), { skip: true, requestKeyframe: true });
  // Behind again at once after the next key frame: the next skip waits for 250 ms.
  g.onMessage(5, true, 730);
  g.onOutput("h264", 5, 735);
  assert.deepEqual(g.check("h264", 1, 740, 6), {});
  g.onOutput("h264", 5, 930);
  assert.deepEqual(g.check("h264", 1, 971, 6), {});
  assert.deepEqual(g.check("h264", 1, 972, 6), { skip: true, requestKeyframe: true });
  // A stall is still a stall.
  g.onMessage(6, true, 980);
  g.onOutput("h264", 5, 985);
  assert.deepEqual(g.check("h264", 37, 990, 37), { reset: true, requestKeyframe: true });
});

test("acknowledgements by command are limited per host to one every 45 ms", () => {
  const acks = new CommandAckPacer();
  assert.deepEqual([acks.due("a", 0), acks.due("a", 44), acks.due("b", 44), acks.due("a", 45)], [true, false, true, true]);
});

test("a decoded frame is painted at once after 18 ms, or when it has waited 90 ms", () => {
  assert.equal(paintAtOnce(100, -1, 100), true);
  assert.equal(paintAtOnce(100, 82, 100), true);
  assert.equal(paintAtOnce(100, 83, 100), false);
  assert.equal(paintAtOnce(190, 189, 100), true);
});

const { PaintChooser } = await loadTs("src/live/paintPath.ts");

test("pictures are painted the cheaper way, timed on the first pictures", () => {
  const choose = (drawMs, copyMs) => {
    const c = new PaintChooser();
    const modes = [];
    for (let i = 0; i < 20; i++) {
      const mode = c.mode();
      modes.push(mode);
      c.record(mode, mode === "draw" ? drawMs : copyMs);
    }
    return modes.join(" ");
  };
  const four = (m) => Array(4).fill(m).join(" ");
  // A software canvas (or one behind a GPU) with frames in memory: the copy is cheap and
  // drawing is never tried.
  assert.equal(choose(17, 2.5), Array(20).fill("copy").join(" "));
  // Frames in GPU memory: the copy reads them back; drawing is timed and wins.
  assert.equal(choose(0.3, 9), `${four("copy")} ${four("draw")} ${Array(12).fill("draw").join(" ")}`);
  // A slow copy that still beats drawing is kept.
  assert.equal(choose(30, 9), `${four("copy")} ${four("draw")} ${Array(12).fill("copy").join(" ")}`);

  // Warming up (the canvas's first paint) does not decide.
  const warming = new PaintChooser();
  [60, 9, 1.5, 30].forEach((ms) => warming.record("copy", ms));
  assert.equal(warming.mode(), "copy");
  [0.3, 0.3, 0.3, 0.3].forEach((ms) => warming.record("draw", ms));
  assert.equal(warming.mode(), "copy");

  const failing = new PaintChooser();
  assert.equal(failing.mode(), "copy");
  failing.copyFailed();
  failing.record("copy", 1);
  assert.equal(failing.mode(), "draw");
});

test("pictures wait for animation frames in order; two at most; the oldest painted after 90 ms", async () => {
  const { FakeClock } = await import("./fakeClock.mjs");
  const { PaintQueue } = await loadTs("src/live/paintPath.ts");
  const clock = new FakeClock();
  const frames = [];
  const log = [];
  const queue = new PaintQueue(clock, (fn) => frames.push(fn), () => undefined);
  const picture = (name) => ({ at: clock.now(), draw: () => log.push(`paint ${name}`), drop: () => log.push(`drop ${name}`) });
  const animationFrame = () => frames.splice(0).forEach((fn) => fn());

  queue.push(picture("a"), clock.now());
  await clock.advance(5);
  // b comes 5 ms after a's paint: it waits; c comes in the same display interval and waits
  // behind it instead of replacing it.
  queue.push(picture("b"), clock.now());
  await clock.advance(6);
  queue.push(picture("c"), clock.now());
  animationFrame();
  animationFrame();
  assert.deepEqual(log, ["paint a", "paint b", "paint c"]);

  // Faster than the display: with two waiting, a third pushes out the oldest.
  log.length = 0;
  for (const name of ["d", "e", "f"]) queue.push(picture(name), clock.now());
  assert.deepEqual(log, ["drop d"]);
  // No animation frames (a hidden page): the oldest is painted once it has waited 90 ms.
  await clock.advance(89);
  assert.deepEqual(log, ["drop d"]);
  await clock.advance(1);
  assert.deepEqual(log, ["drop d", "paint e", "paint f"]);

  queue.push(picture("g"), clock.now());
  queue.clear();
  await clock.advance(200);
  animationFrame();
  assert.deepEqual(log.slice(3), ["drop g"]);
});

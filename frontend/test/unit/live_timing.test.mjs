// The live view's timers under a manual clock.
import assert from "node:assert/strict";
import { test } from "node:test";
import { FakeClock } from "./fakeClock.mjs";
import { loadTs } from "./loadTs.mjs";

const t = await loadTs("src/live/timing.ts");

test("key frames are requested at 280 ms, then every 350 ms, 16 at most, subscribing again with the 8th and 16th", async () => {
  const clock = new FakeClock();
  const requests = [];
  const subscribes = [];
  const chain = new t.KeyframeChain(clock, () => false, () => requests.push(clock.now()), () => subscribes.push(requests.length));
  chain.start(280);
  await clock.advance(20000);
  assert.deepEqual(requests, Array.from({ length: 16 }, (_, i) => 280 + 350 * i));
  assert.deepEqual(subscribes, [8, 16]);
  chain.start(280);
  await clock.advance(5000);
  assert.equal(requests.length, 16);
});

test("the key-frame chain stops once a frame is shown", async () => {
  const clock = new FakeClock();
  let shown = false;
  let requests = 0;
  const chain = new t.KeyframeChain(clock, () => shown, () => requests++, () => {});
  chain.start(280);
  await clock.advance(700);
  shown = true;
  await clock.advance(5000);
  assert.equal(requests, 2);
});

test("reconnects wait 220, 550, then 1,200 ms", () => {
  assert.deepEqual([0, 1, 2, 3, 9].map(t.reconnectDelay), [220, 550, 1200, 1200, 1200]);
});

test("polling follows 1 ms after a packet, 8 ms after nothing and 40 ms after a failure, one in flight", async () => {
  const clock = new FakeClock();
  const times = [];
  let answer = () => Promise.reject("HOST_NOT_CONNECTED");
  const delivered = [];
  const poller = new t.PollingFallback(clock, () => (times.push(clock.now()), answer()), (b) => delivered.push(b.length));
  poller.start(0);
  await clock.advance(200);
  assert.deepEqual(times, [0, 40, 80, 120, 160, 200]);
  times.length = 0;
  answer = () => Promise.resolve(null);
  await clock.advance(40);
  assert.deepEqual(times, [240]);
  await clock.advance(16);
  assert.deepEqual(times, [240, 248, 256]);
  times.length = 0;
  answer = () => Promise.resolve(Array.from({ length: 12 }, () => 1));
  await clock.advance(10);
  assert.deepEqual(times, [264, 265, 266]);
  assert.deepEqual(delivered.slice(0, 2), [12, 12]);
  // A short answer is no packet.
  answer = () => Promise.resolve(new Uint8Array(11));
  times.length = 0;
  delivered.length = 0;
  await clock.advance(9);
  assert.ok(times.length >= 1);
  assert.equal(delivered.length, 0);

  // While a poll is in flight, starting again adds no second one.
  let release;
  answer = () => new Promise((r) => (release = r));
  times.length = 0;
  await clock.advance(20);
  poller.start(0);
  poller.start(0);
  await clock.advance(20);
  assert.equal(times.length, 1);
  poller.stop();
  release(null);
  await clock.advance(100);
  assert.equal(times.length, 1);
});

test("the receive rate and the jitter follow the packets", () => {
  const s = new t.ReceiveStats();
  for (let i = 0; i <= 60; i++) s.onMessage(1000, i * 16);
  // 61,000 bytes over 960 ms once 950 ms have passed.
  assert.ok(Math.abs(s.rateKbps - (61 * 1000 * 8) / 960) < 1e-9, String(s.rateKbps));
  assert.ok(s.jitterMs < 0.01, String(s.jitterMs));
  s.onMessage(1000, 960 + 4);
  s.onMessage(1000, 960 + 4 + 30);
  const shaky = s.jitterMs;
  assert.ok(shaky > 2, String(shaky));
  s.onMessage(1000, 2000);
  assert.ok(Math.abs(s.jitterMs - shaky * 0.8) < 1e-9);
  // Short messages (cursor, small audio) do not move the jitter.
  s.onMessage(7, 2010);
  assert.ok(Math.abs(s.jitterMs - shaky * 0.8) < 1e-9);
});

test("the watchdog counts stalls, asks for key frames and re-subscribes from the third", () => {
  const s = t.newStallState(0);
  assert.deepEqual(t.watchdogTick(s, 4000), {});
  assert.deepEqual(t.watchdogTick(s, 5000), { waitingForPicture: true });
  s.lastShownAt = 5000;
  assert.deepEqual(t.watchdogTick(s, 6000), {});
  s.lastVideoAt = 6500;
  assert.deepEqual(t.watchdogTick(s, 6700), { idle: true });
  const ticks = [8000, 9000, 10000].map((now) => {
    s.lastVideoAt = now - 100;
    return t.watchdogTick(s, now);
  });
  assert.deepEqual(ticks, [
    { idle: true, stalled: true, keyframe: true },
    { idle: true, stalled: true, keyframe: true },
    { idle: true, stalled: true, keyframe: true, resubscribe: true },
  ]);
  s.lastVideoAt = 10900;
  assert.deepEqual(t.watchdogTick(s, 11000), { idle: true, stalled: true, keyframe: true });
  assert.equal(s.stalls, 4);
  s.lastVideoAt = 15950;
  assert.deepEqual(t.watchdogTick(s, 16000), { idle: true, stalled: true, keyframe: true, resubscribe: true });
  // Input after the last frame counts for 2,200 ms.
  const quiet = t.newStallState(0);
  quiet.lastShownAt = 1000;
  quiet.lastInputAt = 2000;
  quiet.stalls = 2;
  quiet.lastResubscribeAt = 0;
  assert.deepEqual(t.watchdogTick(quiet, 4100), { idle: true, stalled: true, keyframe: true });
  assert.deepEqual(t.watchdogTick(quiet, 4300), { idle: true });
  assert.equal(quiet.stalls, 3);
  assert.deepEqual(t.watchdogTick(quiet, 7000), { idle: true });
  assert.equal(quiet.stalls, 0);
});

test("focus recovery reconnects, re-subscribes or asks for a key frame", () => {
  const s = t.newStallState(0);
  s.lastShownAt = 1000;
  assert.deepEqual(t.focusRecovery(s, 1500, false), { reconnect: true });
  assert.deepEqual(t.focusRecovery(s, 2300, true), { keyframe: true });
  s.lastKeyframeAt = 2000;
  assert.deepEqual(t.focusRecovery(s, 2300, true), {});
  assert.deepEqual(t.focusRecovery(s, 6100, true), { resubscribe: true });
  assert.deepEqual(t.focusRecovery(s, 9000, true), { keyframe: true });
  assert.deepEqual(t.focusRecovery(s, 10100, true), { resubscribe: true });
});

test("live metadata: network change, host changes and the clipboard", () => {
  const m = new t.MetaTracker();
  assert.deepEqual(m.apply({ local_nic_hash: 0, targets_hash: 5, transport_kind: "relay", addr: "a" }, true), {});
  assert.deepEqual(m.apply({ local_nic_hash: 9 }, true), {});
  assert.deepEqual(m.apply({ local_nic_hash: 10 }, true), { silentUpgradeNicChanged: true });
  assert.deepEqual(m.apply({ targets_hash: 6 }, true), { rereadHosts: true });
  assert.deepEqual(m.apply({ transport_kind: "direct_p2p" }, true), { rereadHosts: true });
  assert.deepEqual(m.apply({ addr: "b", targets_hash: 6 }, true), { rereadHosts: true });
  assert.deepEqual(m.apply({ clipboard_text: "x", clipboard_seq: 3 }, true), { clipboardText: "x" });
  assert.deepEqual(m.apply({ clipboard_text: "y", clipboard_seq: 3 }, true), {});
  assert.deepEqual(m.apply({ clipboard_text: "z", clipboard_seq: 4 }, false), {});
  assert.equal(m.clipboardSeq, 3);
});

test("silent upgrades are tried at 6, 21, 56 s, then every 90 s, one at a time, never when direct", async () => {
  const clock = new FakeClock();
  const tries = [];
  let direct = false;
  let pending = [];
  const timer = new t.SilentUpgradeTimer(clock, () => direct, () => {
    tries.push(clock.now());
    return new Promise((r) => pending.push(r));
  });
  timer.start();
  await clock.advance(6000);
  pending.forEach((r) => r());
  await clock.advance(15000);
  pending.forEach((r) => r());
  await clock.advance(35000);
  // The 56 s attempt still runs when the 146 s one is due: that one is skipped.
  await clock.advance(90000);
  pending.forEach((r) => r());
  pending = [];
  await clock.advance(90000);
  assert.deepEqual(tries, [6000, 21000, 56000, 236000]);
  direct = true;
  pending.forEach((r) => r());
  await clock.advance(900000);
  assert.equal(tries.length, 4);
  timer.stop();
});

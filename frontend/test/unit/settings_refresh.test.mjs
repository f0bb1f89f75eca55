// The settings screen's refresh loop and its period.
import assert from "node:assert/strict";
import { test } from "node:test";
import { FakeClock } from "./fakeClock.mjs";
import { loadTs } from "./loadTs.mjs";

const { RefreshLoop, settingsRefreshPeriod, SETTINGS_SETTLED_MS, SETTINGS_WAITING_MS } = await loadTs(
  "src/screens/shared/refreshLoop.ts",
);

test("the settings period: slow without such permissions or with both granted, quick while one is missing", () => {
  const cases = [
    [null, SETTINGS_SETTLED_MS],
    [{ supported: false, screenCaptureGranted: false, inputControlGranted: false }, SETTINGS_SETTLED_MS],
    [{ supported: true, screenCaptureGranted: true, inputControlGranted: true }, SETTINGS_SETTLED_MS],
    [{ supported: true, screenCaptureGranted: true, inputControlGranted: false }, SETTINGS_WAITING_MS],
    [{ supported: true, screenCaptureGranted: false, inputControlGranted: true }, SETTINGS_WAITING_MS],
    [{ supported: true, screenCaptureGranted: false, inputControlGranted: false }, SETTINGS_WAITING_MS],
  ];
  for (const [permissions, ms] of cases) assert.equal(settingsRefreshPeriod(permissions), ms, JSON.stringify(permissions));
  assert.deepEqual([SETTINGS_SETTLED_MS, SETTINGS_WAITING_MS], [2500, 750]);
});

/// A round that finishes when the test says so.
function scriptedRounds(clock) {
  const started = [];
  let finish = null;
  const round = () => {
    started.push(clock.now());
    return new Promise((resolve, reject) => (finish = { resolve, reject }));
  };
  return { round, started, finish: (ok = true) => (ok ? finish.resolve() : finish.reject("STATUS_FAILED")) };
}

test("rounds start at once, then a period after the previous one ended, never two at a time", async () => {
  const clock = new FakeClock();
  const rounds = scriptedRounds(clock);
  let period = 750;
  const loop = new RefreshLoop(rounds.round, () => period, clock);
  loop.start();
  await clock.advance(0);
  assert.deepEqual(rounds.started, [0]);
  // A slow answer: nothing else is asked while it is outstanding.
  await clock.advance(5000);
  assert.deepEqual(rounds.started, [0]);
  rounds.finish();
  await clock.advance(749);
  assert.equal(rounds.started.length, 1);
  await clock.advance(1);
  assert.deepEqual(rounds.started, [0, 5750]);
  // A failed round changes nothing; the period is asked anew (the permissions changed).
  period = 2500;
  rounds.finish(false);
  await clock.advance(2500);
  assert.deepEqual(rounds.started, [0, 5750, 8250]);
  loop.stop();
  rounds.finish();
  await clock.advance(10_000);
  assert.equal(rounds.started.length, 3);
});

test("a kick runs a round at once, or right after the one under way", async () => {
  const clock = new FakeClock();
  const rounds = scriptedRounds(clock);
  const loop = new RefreshLoop(rounds.round, () => 2500, clock);
  loop.start();
  rounds.finish();
  await clock.advance(1000);
  loop.kick(); // focus: no waiting for the timer
  await clock.advance(0);
  assert.deepEqual(rounds.started, [0, 1000]);
  loop.kick();
  loop.kick(); // two kicks while busy make one more round
  rounds.finish();
  await clock.advance(0);
  assert.deepEqual(rounds.started, [0, 1000, 1000]);
  rounds.finish();
  // The timer of the kicked round was dropped: the next one is 2500 ms after the last end.
  await clock.advance(2499);
  assert.equal(rounds.started.length, 3);
  await clock.advance(1);
  assert.equal(rounds.started.length, 4);
  loop.stop();
  loop.kick();
  await clock.advance(0);
  assert.equal(rounds.started.length, 4);
});

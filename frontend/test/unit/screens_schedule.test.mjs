import assert from "node:assert/strict";
import { test } from "node:test";
import { FakeClock } from "./fakeClock.mjs";
import { loadTs } from "./loadTs.mjs";

const { Scheduler, connectedHostsPeriod, lanScanPeriod, reconnectPeriod } = await loadTs("src/screens/shared/schedule.ts");

const host = (connected, ...statuses) => ({ connected, targets: statuses.map((status, i) => ({ id: `t${i}`, status })) });

test("the connected hosts' period follows the targets, the reconnections and the window", () => {
  const cases = [
    // hosts, reconnect pending, standalone/vm window, period
    [[], false, false, null],
    [[host(true, "running")], false, false, 2_500],
    [[host(true, "running", "starting")], false, false, 1_200],
    [[host(true, "stopping")], false, false, 1_200],
    [[], true, false, 1_200],
    [[host(true, "running")], false, true, null],
    [[host(true, "starting")], false, true, 1_200],
    [[], true, true, 1_200],
  ];
  for (const [hosts, pending, sessionWindow, period] of cases)
    assert.equal(connectedHostsPeriod(hosts, pending, sessionWindow), period, JSON.stringify({ hosts, pending, sessionWindow }));
  assert.equal(lanScanPeriod(true, true), 10_000);
  assert.equal(lanScanPeriod(true, false), null);
  assert.equal(lanScanPeriod(false, true), null);
  assert.equal(reconnectPeriod(true, 1), 2_000);
  assert.equal(reconnectPeriod(true, 0), null);
  assert.equal(reconnectPeriod(false, 3), null);
});

test("a job runs at its period, never twice at once, and a failure waits for the next period", async () => {
  const clock = new FakeClock();
  const starts = [];
  let release;
  let fail = true;
  const scheduler = new Scheduler(
    [
      {
        name: "slow",
        period: () => 1_000,
        run: () => {
          starts.push(clock.now());
          if (fail) {
            fail = false;
            return Promise.reject("boom");
          }
          return new Promise((r) => (release = r));
        },
      },
    ],
    clock,
  );
  scheduler.start();
  await clock.advance(999);
  assert.deepEqual(starts, []);
  await clock.advance(1); // t=1000: fails
  await clock.advance(1_000); // t=2000: starts and hangs
  await clock.advance(5_000);
  assert.deepEqual(starts, [1_000, 2_000]);
  await scheduler.runNow("slow"); // still running: no second run
  assert.equal(starts.length, 2);
  release(); // t=7000, due since 3000: runs at once
  await clock.advance(0);
  assert.deepEqual(starts, [1_000, 2_000, 7_000]);
  scheduler.stop();
});

test("poke: a job turned off stops, a shorter period brings the next run forward, a woken scan runs at once", async () => {
  const clock = new FakeClock();
  let hostsPeriod = 2_500;
  let lanOn = false;
  const runs = [];
  const scheduler = new Scheduler(
    [
      { name: "hosts", period: () => hostsPeriod, run: async () => runs.push(["hosts", clock.now()]) },
      { name: "lan", period: () => (lanOn ? 10_000 : null), run: async () => runs.push(["lan", clock.now()]), runOnWake: true },
    ],
    clock,
  );
  scheduler.start();
  await clock.advance(2_500);
  await clock.advance(500); // t=3000: a target starts
  hostsPeriod = 1_200;
  scheduler.poke();
  await clock.advance(200); // due at 2500+1200=3700
  assert.deepEqual(runs, [["hosts", 2_500]]);
  await clock.advance(500);
  assert.deepEqual(runs, [["hosts", 2_500], ["hosts", 3_700]]);
  hostsPeriod = null;
  lanOn = true;
  scheduler.poke();
  await clock.advance(0);
  assert.deepEqual(runs.at(-1), ["lan", 3_700]);
  await clock.advance(20_000);
  assert.deepEqual(
    runs.filter(([n]) => n === "lan").map(([, t]) => t),
    [3_700, 13_700, 23_700],
  );
  assert.equal(runs.filter(([n]) => n === "hosts").length, 2);
  lanOn = false;
  scheduler.poke();
  await clock.advance(30_000);
  assert.equal(runs.filter(([n]) => n === "lan").length, 3);
  scheduler.stop();
});

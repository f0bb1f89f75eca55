import assert from "node:assert/strict";
import { test } from "node:test";
import { FakeClock } from "./fakeClock.mjs";
import { loadTs } from "./loadTs.mjs";

const { liveTargets, ThumbnailRefresher } = await loadTs("src/screens/shared/thumbnailCapture.ts");

const PNG = (n) => `data:image/png;base64,AAA${n}`;

function fixture(answer) {
  const clock = new FakeClock();
  const calls = [];
  const changes = [];
  const refresher = new ThumbnailRefresher(
    clock,
    (hostId, targetId, maxWidth) => {
      calls.push([clock.now(), hostId, targetId, maxWidth]);
      return answer(hostId, targetId, calls.length);
    },
    (pictures) => changes.push(new Map(pictures)),
  );
  return { clock, calls, changes, refresher };
}

test("only live targets of connected hosts get pictures", () => {
  const hosts = [
    { hostId: "h1", connected: true, targets: [{ id: "a", status: "running" }, { id: "b", status: "stopped" }, { id: "c", status: "online" }] },
    { hostId: "h2", connected: false, targets: [{ id: "a", status: "online" }] },
  ];
  assert.deepEqual(liveTargets(hosts), [{ hostId: "h1", targetId: "a" }, { hostId: "h1", targetId: "c" }]);
});

test("captures at 384 px at once and then every 5,000 ms until stopped", async () => {
  const { clock, calls, refresher } = fixture((h, t, n) => Promise.resolve(PNG(n)));
  refresher.setTargets([{ hostId: "h1", targetId: "a" }]);
  refresher.start();
  await clock.advance(4_999);
  assert.deepEqual(calls, [[0, "h1", "a", 384]]);
  await clock.advance(1);
  assert.equal(calls.length, 2);
  assert.equal(refresher.picture("h1", "a"), PNG(2));
  refresher.stop();
  await clock.advance(20_000);
  assert.equal(calls.length, 2);
});

test("one capture per target in flight; a failure or a foreign answer keeps the last picture", async () => {
  let release;
  const answers = [
    () => Promise.resolve(PNG(1)),
    () => new Promise((r) => (release = r)),
    () => Promise.reject("TARGET_OFFLINE"),
    () => Promise.resolve("javascript:alert(1)"),
  ];
  const { clock, calls, changes, refresher } = fixture((h, t, n) => answers[n - 1]());
  refresher.setTargets([{ hostId: "h1", targetId: "a" }]);
  refresher.start();
  await clock.advance(5_000); // second capture hangs
  await clock.advance(5_000); // still in flight: no third call
  assert.equal(calls.length, 2);
  release(PNG(2));
  await clock.advance(5_000); // fails
  await clock.advance(5_000); // not a PNG address
  assert.equal(calls.length, 4);
  assert.equal(refresher.picture("h1", "a"), PNG(2));
  assert.deepEqual(changes.map((m) => m.get("h1\u0000a")), [PNG(1), PNG(2)]);
});

test("a target that appears is captured at once; one that goes loses its picture", async () => {
  const { clock, calls, changes, refresher } = fixture((h, t) => Promise.resolve(PNG(t)));
  refresher.setTargets([{ hostId: "h1", targetId: "a" }]);
  refresher.start();
  await clock.advance(1_000);
  refresher.setTargets([{ hostId: "h1", targetId: "a" }, { hostId: "h2", targetId: "b" }]);
  await clock.advance(0);
  assert.deepEqual(calls.map((c) => [c[0], c[2]]), [[0, "a"], [1_000, "b"]]);
  refresher.setTargets([{ hostId: "h2", targetId: "b" }]);
  assert.equal(refresher.picture("h1", "a"), undefined);
  assert.deepEqual([...changes.at(-1).keys()], ["h2\u0000b"]);
});

// The diagnostics throttle with an injected clock, and the page-error forwarding.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { DiagnosticsThrottle, forwardPageErrors } = await loadTs("src/native/diagnostics.ts");

function harness() {
  const sent = [];
  const clock = { t: 1_000_000 };
  const throttle = new DiagnosticsThrottle(
    (level, category, message) => (sent.push([level, category, message]), Promise.resolve()),
    () => clock.t,
  );
  return { sent, clock, throttle };
}

test("ten identical warnings within one second: one is sent; again after 3 s", () => {
  const { sent, clock, throttle } = harness();
  for (let i = 0; i < 10; i++) {
    throttle.record("warn", "video.decoder", "decode failed");
    clock.t += 100;
  }
  assert.equal(sent.length, 1);
  clock.t = 1_000_000 + 2999;
  throttle.record("warn", "video.decoder", "decode failed");
  assert.equal(sent.length, 1);
  clock.t = 1_000_000 + 3000;
  throttle.record("warn", "video.decoder", "decode failed");
  assert.equal(sent.length, 2);
  // Another level, category or message is another event.
  throttle.record("error", "video.decoder", "decode failed");
  throttle.record("warn", "video.hevc", "decode failed");
  throttle.record("warn", "video.decoder", "decode failed twice");
  assert.equal(sent.length, 5);
});

test("at most 8 per second except errors; the window opens again after a second", () => {
  const { sent, clock, throttle } = harness();
  for (let i = 0; i < 12; i++) throttle.record("info", "video.canvas", `m${i}`);
  assert.equal(sent.length, 8);
  for (let i = 0; i < 3; i++) throttle.record("error", "webview.error", `e${i}`);
  assert.equal(sent.length, 11);
  clock.t += 999;
  assert.equal(throttle.record("warn", "video.canvas", "late"), false);
  clock.t += 1;
  assert.equal(throttle.record("warn", "video.canvas", "next window"), true);
});

test("empty messages are dropped, long ones cut to 480 characters, send failures ignored", async () => {
  const { sent, throttle } = harness();
  assert.equal(throttle.record("warn", "x", "   \n"), false);
  throttle.record("error", "x", "y".repeat(1000));
  assert.equal(sent[0][2].length, 480);
  const failing = new DiagnosticsThrottle(() => Promise.reject("SHELL_MISSING"), () => 0);
  assert.equal(failing.record("error", "x", "boom"), true);
  await new Promise((resolve) => setTimeout(resolve, 0));
});

test("the memory of sent events is pruned of old entries once it holds more than 96", () => {
  const { clock, throttle } = harness();
  for (let i = 0; i < 100; i++) throttle.record("error", "c", `recent ${i}`);
  // Nothing is older than 3 s yet: all are kept.
  assert.equal(throttle.remembered, 100);
  clock.t += 3000;
  throttle.record("error", "c", "new");
  assert.equal(throttle.remembered, 1);
});

test("uncaught errors and unhandled rejections are forwarded", () => {
  const { sent, throttle } = harness();
  const target = new EventTarget();
  const stop = forwardPageErrors(target, throttle);
  const error = Object.assign(new Event("error"), {
    error: new TypeError("x is undefined"),
    message: "Uncaught TypeError",
    filename: "main.js",
    lineno: 3,
    colno: 9,
  });
  target.dispatchEvent(error);
  target.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: "SESSION_LOST" }));
  stop();
  target.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: "after stop" }));
  assert.deepEqual(sent, [
    ["error", "webview.error", "TypeError: x is undefined (main.js:3:9)"],
    ["warn", "webview.rejection", "SESSION_LOST"],
  ]);
});

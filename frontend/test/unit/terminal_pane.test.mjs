import assert from "node:assert/strict";
import { test } from "node:test";
import { FakeClock, settle } from "./fakeClock.mjs";
import { loadTs } from "./loadTs.mjs";

const { TerminalPane, panePixelWidth, SCREEN_BACKLOG_BYTES } = await loadTs("src/screens/terminal/pane.ts");
const { decodeBase64, pasteNeedsConfirmation } = await loadTs("src/screens/terminal/bytes.ts");

const b64 = (text) => Buffer.from(text).toString("base64");
const attached = ({ termId = "t1", termNum = 4, mode = "delta", payload = "", offset = 0, state = "idle_shell" } = {}) => ({
  summary: { termId, state, currentOffset: offset, exitCode: null, title: termId },
  termNum,
  hydrateMode: mode,
  payloadBase64: b64(payload),
});

/// A screen that records what it was given; drawing finishes at once unless held.
function screen({ hold = false } = {}) {
  const log = [];
  const pending = [];
  return {
    log,
    text: () => log.filter((e) => e !== "reset").join(""),
    release: () => pending.splice(0).forEach((done) => done()),
    reset: () => log.push("reset"),
    write(bytes, done) {
      log.push(Buffer.from(bytes).toString());
      if (hold) pending.push(done);
      else done();
    },
  };
}

/// Commands with poll answers taken in order (an Error/string is thrown), recording calls
/// with the fake clock's time.
function commands(clock, polls, extra = {}) {
  const calls = [];
  return {
    calls,
    poll: async (termNum) => {
      calls.push(`${clock.now()} poll ${termNum}`);
      const next = polls.length ? polls.shift() : {};
      if (typeof next === "string") throw next;
      return next;
    },
    attach: async (termId, cols, rows, offset) => {
      calls.push(`${clock.now()} attach ${termId} ${cols}x${rows} @${offset}`);
      return extra.attachAnswer ?? { summary: { term_id: termId, state: "idle_shell", current_offset: offset }, term_num: 9, hydrate_mode: "delta", payload_base64: "" };
    },
    resize: async (...args) => calls.push(`${clock.now()} resize ${args.join(" ")}`),
    write: extra.write ?? (async (termNum, text) => calls.push(`${clock.now()} write ${termNum} ${JSON.stringify(text)}`)),
    hostConnected: () => extra.connected ?? true,
  };
}

test("a vt_snapshot clears the screen before its payload; a delta appends", () => {
  const clock = new FakeClock();
  let s = screen();
  let pane = new TerminalPane(attached({ mode: "vt_snapshot", payload: "$ ", offset: 42 }), commands(clock, []), s, clock);
  assert.deepEqual(s.log, ["reset", "$ "]);
  assert.equal(pane.state.offset, 42);
  s = screen();
  pane = new TerminalPane(attached({ mode: "delta", payload: "more" }), commands(clock, []), s, clock);
  assert.deepEqual(s.log, ["more"]);
});

test("polls 12 ms after output and 28 ms after none, first 12 ms after start; output and offset are kept", async () => {
  const clock = new FakeClock();
  const s = screen();
  const c = commands(clock, [{ data_base64: b64("hi"), latest_offset: 2 }, { data_base64: "" }, { data_base64: b64("!"), latest_offset: 3 }]);
  const pane = new TerminalPane(attached(), c, s, clock);
  pane.start();
  await clock.advance(12 + 12 + 28 + 1);
  assert.deepEqual(c.calls, ["12 poll 4", "24 poll 4", "52 poll 4"]);
  assert.equal(s.text(), "hi!");
  assert.equal(pane.state.offset, 3);
  assert.equal(pane.drawnBytes, 3);
  pane.stop();
  await clock.advance(1000);
  assert.equal(c.calls.length, 3);
});

test("an exit marks the terminal with its reason, or \"exited\", and polling ends", async () => {
  for (const [answer, reason] of [[{ exit_reason: "killed", exit_code: 137 }, "killed"], [{ exit_code: 0 }, "exited"], [{ exit_reason: null, exit_code: 2 }, "exited"]]) {
    const clock = new FakeClock();
    const changes = [];
    const c = commands(clock, [{ data_base64: b64("bye"), latest_offset: 3, ...answer }]);
    const pane = new TerminalPane(attached(), c, screen(), clock, (st) => changes.push(st.exited));
    pane.start();
    await clock.advance(500);
    assert.equal(pane.state.exited, reason);
    assert.equal(changes.at(-1), reason);
    assert.equal(c.calls.length, 1);
    pane.type("ignored");
    await settle();
    assert.equal(c.calls.length, 1);
  }
});

test("\"no attached terminal\" attaches again from the known offset, only while the host is connected", async () => {
  const clock = new FakeClock();
  const c = commands(clock, [{ data_base64: b64("ab"), latest_offset: 120 }, "Terminal: No Attached Terminal for term_num 4", {}]);
  const pane = new TerminalPane(attached(), c, screen(), clock);
  pane.attachedAt(100, 30);
  pane.start();
  await clock.advance(12 + 12 + 28 + 1);
  assert.deepEqual(c.calls, ["12 poll 4", "24 poll 4", "24 attach t1 100x30 @120", "52 poll 9"]);
  assert.equal(pane.state.termNum, 9);

  const clock2 = new FakeClock();
  const c2 = commands(clock2, ["no attached terminal", {}], { connected: false });
  const pane2 = new TerminalPane(attached(), c2, screen(), clock2);
  pane2.start();
  await clock2.advance(12 + 28 + 1);
  assert.deepEqual(c2.calls, ["12 poll 4", "40 poll 4"]);
  // Other failures are ignored: the next round follows.
  const clock3 = new FakeClock();
  const c3 = commands(clock3, ["remote RPC timed out", {}]);
  new TerminalPane(attached(), c3, screen(), clock3).start();
  await clock3.advance(12 + 28 + 1);
  assert.deepEqual(c3.calls, ["12 poll 4", "40 poll 4"]);
});

test("polling waits while the screen is behind, and resumes once it has drawn", async () => {
  const clock = new FakeClock();
  const s = screen({ hold: true });
  const big = "x".repeat(SCREEN_BACKLOG_BYTES + 1);
  const c = commands(clock, [{ data_base64: b64(big), latest_offset: big.length }, {}]);
  const pane = new TerminalPane(attached(), c, s, clock);
  pane.start();
  await clock.advance(500);
  assert.equal(c.calls.length, 1);
  s.release();
  await clock.advance(12);
  assert.equal(c.calls.length, 2);
  assert.equal(pane.drawnBytes, big.length);
});

test("a resize is sent once it has held for 80 ms, and only when columns or rows change", async () => {
  const clock = new FakeClock();
  const c = commands(clock, []);
  const pane = new TerminalPane(attached(), c, screen(), clock);
  pane.attachedAt(80, 24);
  pane.resize(100, 30, 800, 600);
  await clock.advance(50);
  pane.resize(120, 40, 960, 640);
  await clock.advance(79);
  assert.deepEqual(c.calls, []);
  await clock.advance(1);
  assert.deepEqual(c.calls, ["130 resize 4 120 40 960 640"]);
  pane.resize(120, 40, 970, 650);
  await clock.advance(100);
  assert.equal(c.calls.length, 1);
  pane.resize(80, 24, 640, 480);
  await clock.advance(80);
  assert.equal(c.calls.at(-1), "310 resize 4 80 24 640 480");
});

test("typed text goes out in order, one write at a time, later keys joined", async () => {
  const clock = new FakeClock();
  const sent = [];
  let finish;
  const write = (termNum, text) => {
    sent.push(text);
    return new Promise((resolve) => (finish = resolve));
  };
  const pane = new TerminalPane(attached(), commands(clock, [], { write }), screen(), clock);
  pane.type("e");
  pane.type("c");
  pane.type("ho\r");
  await settle();
  assert.deepEqual(sent, ["e"]);
  finish();
  await settle();
  assert.deepEqual(sent, ["e", "cho\r"]);
  finish();
  await settle();
  assert.equal(sent.length, 2);
});

test("split panes report half the width less 12 px; base64 and paste checks", () => {
  assert.equal(panePixelWidth(1000, false), 1000);
  assert.equal(panePixelWidth(1000, true), 488);
  assert.equal(panePixelWidth(10, true), 0);
  assert.deepEqual([...decodeBase64(b64("\x1b[31mé"))], [...Buffer.from("\x1b[31mé")]);
  assert.equal(decodeBase64("").length, 0);
  assert.equal(pasteNeedsConfirmation("ls -l"), false);
  assert.equal(pasteNeedsConfirmation("rm -rf x\nls"), true);
  assert.equal(pasteNeedsConfirmation("a\rb"), true);
});

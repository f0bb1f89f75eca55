import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { environmentVerdict, attachOrOpen, readUnlock, telemetryLine } = await loadTs("src/screens/terminal/session.ts");
const { translate } = await loadTs("src/i18n/catalog.ts");

test("the environment check: refusals end it, a locked screen asks to unlock, other failures go on", () => {
  const cases = [
    [{ error: "PERM_TERMINAL_DISABLED: off" }, { kind: "error", error: "PERM_TERMINAL_DISABLED: off" }],
    [{ error: "x PLATFORM_CAP_UNSUPPORTED y" }, { kind: "error", error: "x PLATFORM_CAP_UNSUPPORTED y" }],
    [{ error: "remote RPC timed out" }, { kind: "continue" }],
    [{ answer: { ready: true, user_logged_in: false } }, { kind: "message", key: "terminal.errHostUserNotLoggedIn" }],
    // What a host answers when its owner has terminals off (our iOS host always does).
    [{ answer: { ready: false, user_logged_in: true, mux_backend: "disabled", hint: "PERM_TERMINAL_DISABLED" } },
     { kind: "error", error: "PERM_TERMINAL_DISABLED" }],
    [{ answer: { ready: false, user_logged_in: true, hint: null } }, { kind: "message", key: "terminal.errTerminalDisabled" }],
    [{ answer: { ready: true, user_logged_in: true, screen_locked: true, access_verified: false } }, { kind: "unlock" }],
    [{ answer: { ready: true, user_logged_in: true, screen_locked: true, access_verified: true } }, { kind: "continue" }],
    [{ answer: { ready: true, user_logged_in: true, screen_locked: false } }, { kind: "continue" }],
  ];
  for (const [outcome, verdict] of cases) assert.deepEqual(environmentVerdict(outcome), verdict, JSON.stringify(outcome));
});

test("the header tells the host's figures it measured and leaves out the ones it does not", () => {
  const GIB = 1024 ** 3;
  const linux = { os_name: "linux", hostname: "build-box", uptime_secs: 3600, cpu_usage_pct: 12.6,
                  mem_total_bytes: 16 * GIB, mem_used_bytes: 6.25 * GIB, active_terminals: 2 };
  // The phone rules' record: nothing measured, every figure 0.
  const phone = { os_name: "ios", hostname: "Road Phone", uptime_secs: 0, cpu_usage_pct: 0, mem_total_bytes: 0,
                  mem_used_bytes: 0, active_terminals: 1 };
  const cases = [
    [linux, "en-US", "build-box · CPU 13% · memory 6.3 / 16.0 GiB · 2 terminals"],
    [{ ...linux, active_terminals: 1 }, "en-US", "build-box · CPU 13% · memory 6.3 / 16.0 GiB · 1 terminal"],
    [{ ...linux, cpu_usage_pct: 0, active_terminals: 0 }, "en-US", "build-box · CPU 0% · memory 6.3 / 16.0 GiB · 0 terminals"],
    [phone, "en-US", "Road Phone · 1 terminal"],
    [{ ...phone, hostname: "" }, "en-US", "ios · 1 terminal"],
    [linux, "zh-CN", "build-box · CPU 13% · 内存 6.3 / 16.0 GiB · 2 个终端"],
    ["junk", "en-US", "0 terminals"],
  ];
  for (const [record, language, line] of cases)
    assert.equal(telemetryLine(record, (key, params) => translate(language, key, params)), line, JSON.stringify(record));
});

test("the unlock answer keeps the attempts and the host's message", () => {
  assert.deepEqual(readUnlock({ verified: false, attempts_used: 2, max_attempts: 5, message: "TERM_VERIFY_FAILED" }),
                   { verified: false, attemptsUsed: 2, maxAttempts: 5, message: "TERM_VERIFY_FAILED" });
  assert.equal(readUnlock("junk").verified, false);
});

const summary = (termId, state, offset = 0) => ({ term_id: termId, state, current_offset: offset });
const attachedAnswer = (termId, termNum = 3) => ({ summary: summary(termId, "idle_shell", 10), term_num: termNum, hydrate_mode: "vt_snapshot", payload_base64: "" });

function scripted(listAnswers, { attach = async (id) => attachedAnswer(id), open = async () => attachedAnswer("new") } = {}) {
  const calls = [];
  return {
    calls,
    commands: {
      list: async () => {
        calls.push("list");
        const next = listAnswers.shift();
        if (next instanceof Error || typeof next === "string") throw next;
        return next;
      },
      attach: async (id, offset) => (calls.push(`attach ${id} ${offset}`), attach(id)),
      open: async () => (calls.push("open"), open()),
      sleep: async (ms) => calls.push(`sleep ${ms}`),
    },
  };
}

test("attach picks the first running terminal, else the first listed, else opens one", async () => {
  let s = scripted([[summary("a", "exited"), summary("b", "running_task"), summary("c", "idle_shell")]]);
  let out = await attachOrOpen(s.commands, new Set(), new Map([["b", 77]]));
  assert.equal(out.kind, "attached");
  assert.equal(out.terminal.summary.termId, "b");
  assert.deepEqual(s.calls, ["list", "attach b 77"]);

  s = scripted([[summary("a", "exited")]]);
  assert.equal((await attachOrOpen(s.commands)).terminal.summary.termId, "a");

  s = scripted([[]]);
  assert.equal((await attachOrOpen(s.commands)).terminal.summary.termId, "new");
  assert.deepEqual(s.calls, ["list", "open"]);

  // A second pane of the split view skips the terminal the first one shows.
  s = scripted([[summary("a", "idle_shell")]]);
  await attachOrOpen(s.commands, new Set(["a"]));
  assert.deepEqual(s.calls, ["list", "open"]);
});

test("failures wait 320 ms times the try, three tries; a locked screen stops at once", async () => {
  let s = scripted(["remote RPC timed out", "SESSION_LOST", [summary("a", "idle_shell")]]);
  assert.equal((await attachOrOpen(s.commands)).kind, "attached");
  assert.deepEqual(s.calls, ["list", "sleep 320", "list", "sleep 640", "list", "attach a null"]);

  s = scripted(["one", "two", "terminal_attach_failed: three"]);
  assert.deepEqual(await attachOrOpen(s.commands), { kind: "failed", error: "terminal_attach_failed: three" });
  assert.deepEqual(s.calls, ["list", "sleep 320", "list", "sleep 640", "list"]);

  s = scripted([[summary("a", "idle_shell")]], { attach: async () => { throw "HOST_SCREEN_LOCKED: verify first"; } });
  assert.deepEqual(await attachOrOpen(s.commands), { kind: "locked" });
  assert.deepEqual(s.calls, ["list", "attach a null"]);

  // An answer without a terminal counts as a failure.
  s = scripted([[], [], []], { open: async () => ({}) });
  assert.equal((await attachOrOpen(s.commands)).kind, "failed");
});

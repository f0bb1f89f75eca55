// An agent's commands and terminals across processes: the official MCP SDK's client
// drives a controller `tavo-remote` through its gateway, which controls the local host as
// its own process (desktop rules, terminals on, agent switches set at its start). The
// human connects the host once with its PIN; the agent works from there.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { scratch, startProgram, waitFor } from "../browser/appHarness.mjs";
import { startTerminalHost } from "../browser/terminalHost.mjs";
import { agentFromStatus } from "./agentCalls.mjs";

const bin = process.env.TAVO_REMOTE_BIN;

let host;
let controller;
let agent;
let hostId;
let work;

// Calls name the connected host unless they say otherwise.
const call = (name, args) => agent.call(name, args);
const succeeds = (name, args) => agent.succeeds(name, args);
const refused = (name, args) => agent.refused(name, args);

/// Incremental reads of `termId` until the text they gave together (after `seen`, what a
/// write already observed) satisfies `done`.
async function readUntil(termId, done, what, { ms = 20_000, seen = "" } = {}) {
  let text = seen;
  try {
    await waitFor(async () => {
      text += (await succeeds("tavo_term_read", { term_id: termId, wait_ms: 150 })).text;
      return done(text);
    }, ms, what);
  } catch (error) {
    throw new Error(`${error.message}; read so far:\n${text.slice(-2000)}`);
  }
  return text;
}

const lines = (text) => text.split("\n").map((l) => l.trimEnd());
const withoutTrailingBlankLines = (rows) => {
  const out = [...rows];
  while (out.length > 1 && out[out.length - 1] === "") out.pop();
  return out;
};

before(async () => {
  if (!bin) throw new Error("TAVO_REMOTE_BIN names no program");
  work = scratch("tavo-agent-terminal-");
  host = await startTerminalHost(bin, { mcpScopes: "mcp,terminal_exec" });
  controller = await startProgram({ bin, page: false, name: "agent-terminal-controller" });
  const connected = await controller.invoke("connect_remote_host", { addr: host.address, securityPin: host.pin, remember: true });
  hostId = connected.host_id;
  const on = await controller.invoke("set_mcp_gateway_enabled", { enabled: true });
  await controller.invoke("set_mcp_allow_operate", { allow: true });
  agent = await agentFromStatus(on, "tavo-terminal-test", { defaults: { host_id: hostId } });
  await succeeds("tavo_connect", { mode: "background" });
});

after(async () => {
  await agent?.close();
  await controller?.stop();
  await host?.stop();
  work?.remove();
});

test("one-shot commands give their output and exit, and are held to their limits", async () => {
  const ran = await succeeds("tavo_exec_command", { command: "/bin/sh", args: ["-c", "printf hi; exit 3"] });
  assert.equal(ran.stdout, "hi");
  assert.equal(ran.exit_code, 3);
  assert.equal(ran.timed_out, false);
  assert.equal(ran.timing_ms.inject, ran.duration_ms);

  const killed = await succeeds("tavo_exec_command", { command: "sleep", args: ["100"], timeout_ms: 500 });
  assert.equal(killed.timed_out, true, JSON.stringify(killed));

  const cut = await succeeds("tavo_exec_command", {
    command: "/bin/sh",
    args: ["-c", "head -c 5000 /dev/zero | tr '\\0' a"],
    max_output_bytes: 1024,
  });
  assert.equal(cut.truncated, true, JSON.stringify(cut).slice(0, 300));
  assert.ok(cut.stdout.length <= 1024 && cut.stdout.length > 0, `${cut.stdout.length} bytes came back`);
});

test("a terminal answers typed commands, reads give only new text, and sigint ends a program", async () => {
  const opened = await succeeds("tavo_term_open", { shell: "bash", cols: 80, rows: 24 });
  const term = opened.session.term_id;
  const wrote = await succeeds("tavo_term_write", { term_id: term, input: "echo hi\r", wait_ms: 300 });
  await readUntil(term, (t) => /^hi$/m.test(t), "the echo of hi", { seen: wrote.observed_output });

  await succeeds("tavo_term_write", { term_id: term, input: "echo one-$((6*7))\r" });
  await readUntil(term, (t) => t.includes("one-42"), "the first mark");
  await succeeds("tavo_term_write", { term_id: term, input: "echo two-$((6*7))\r" });
  const second = await readUntil(term, (t) => t.includes("two-42"), "the second mark");
  assert.ok(!second.includes("one-"), `an incremental read repeated old text:\n${second}`);

  // 300 KiB of output: the pieces the reads hand out add up to all of it, once, and the
  // whole retained text ends with what they gave.
  await succeeds("tavo_term_write", { term_id: term, input: "head -c 307200 /dev/zero | tr '\\0' x; echo; echo end-$((6*7))\r" });
  const flood = await readUntil(term, (t) => /^end-42$/m.test(t), "the end of 300 KiB", { ms: 60_000 });
  const longest = Math.max(...(flood.match(/x+/g) ?? [""]).map((run) => run.length));
  assert.equal(longest, 307_200, "the reads lost or repeated some of the output");
  const ring = await succeeds("tavo_term_read", { term_id: term, incremental: false, wait_ms: 0 });
  assert.equal(ring.mode, "full_ring");
  assert.ok(ring.text.length > 200_000 && ring.text.length <= 262_144, `${ring.text.length} characters retained`);
  // What the whole-ring read took in (a prompt, say) comes with the next incremental read.
  const rest = (await succeeds("tavo_term_read", { term_id: term, wait_ms: 0 })).text;
  assert.ok((flood + rest).includes(ring.text.slice(100)), "the retained text is not what the reads gave");

  await succeeds("tavo_term_write", { term_id: term, input: "sleep 100\r" });
  await readUntil(term, (t) => t.includes("sleep 100"), "the sleep typed");
  await succeeds("tavo_term_signal", { term_id: term, signal: "sigint" });
  // Text typed before the shell has its prompt back meets the terminal while its mode
  // changes from the program's to the shell's, where it may lose a character.
  await readUntil(term, (t) => /[#$] $/.test(t), "the prompt after sigint");
  await succeeds("tavo_term_write", { term_id: term, input: "echo after-$((6*7))\r" });
  await readUntil(term, (t) => /^after-42$/m.test(t), "the shell back after sigint");
  await succeeds("tavo_term_close", { term_id: term });
});

test("the screen of a terminal reads as tmux shows the same program", async () => {
  const script = join(work.dir, "draw.sh");
  writeFileSync(
    script,
    [
      "printf '\\033[2J\\033[H'",
      "i=1; while [ $i -le 30 ]; do printf 'line %s \\033[31mred\\033[0m\\n' $i; i=$((i+1)); done",
      "printf 'overwritten\\rOVER\\n'",
      "printf 'tab\\there h\\303\\251llo \\342\\206\\222 end\\n'",
      "printf '%s\\n' \"$(head -c 100 /dev/zero | tr '\\0' w)\"",
      "printf '\\033[5;10Hplaced\\033[K'",
      "printf '\\033[20;1Hgone\\033[2K\\033[21;1Hkept'",
      "printf '\\033[24;1HDONE'",
      "sleep 100",
      "",
    ].join("\n"),
  );
  const opened = await succeeds("tavo_term_open", { shell: "bash", cols: 80, rows: 24 });
  const term = opened.session.term_id;
  await succeeds("tavo_term_write", { term_id: term, input: `exec sh ${script}\r` });
  let ours = "";
  await waitFor(async () => {
    ours = (await succeeds("tavo_term_read", { term_id: term, screen_snapshot: true, scrollback_lines: 0, wait_ms: 150 })).text;
    return ours.includes("DONE");
  }, 20_000, "the drawing on our screen");

  const socket = `tavo-term-${process.pid}`;
  const tmux = (...args) => spawnSync("tmux", ["-L", socket, "-f", "/dev/null", ...args], { encoding: "utf8" });
  const env = { ...process.env };
  delete env.TMUX;
  try {
    const started = spawnSync("tmux", ["-L", socket, "-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24", `sh ${script}`], {
      encoding: "utf8",
      env,
    });
    assert.equal(started.status, 0, started.stderr);
    let theirs = "";
    await waitFor(() => {
      theirs = tmux("capture-pane", "-p").stdout;
      return theirs.includes("DONE");
    }, 20_000, "the drawing in tmux");
    assert.deepEqual(withoutTrailingBlankLines(lines(ours)), withoutTrailingBlankLines(lines(theirs)));
  } finally {
    tmux("kill-server");
  }
  await succeeds("tavo_term_close", { term_id: term });
});

test("after the host's transport is cut, the next write attaches again and reaches only its own terminal", async () => {
  const opened = await succeeds("tavo_term_open", { shell: "bash", cols: 80, rows: 24 });
  const term = opened.session.term_id;
  await succeeds("tavo_term_write", { term_id: term, input: "echo first-$((6*7))\r" });
  await readUntil(term, (t) => /^first-42$/m.test(t), "the first write");

  await host.kick();
  // The agent's next call connects the host again; the page then opens a terminal on that
  // same session, which may get the number the agent's view still remembers.
  await waitFor(async () => {
    const { failed } = await call("tavo_capabilities");
    return !failed;
  }, 20_000, "the host connected again");
  // A controller the host kicked loses the agent's binding and mode once the program notices
  // (before or after the reconnect, as timing has it): the agent asks for its mode again.
  await succeeds("tavo_set_mode", { mode: "background" });
  const caps = await succeeds("tavo_capabilities");
  const page = await controller.invoke("open_remote_terminal", { hostId, targetId: caps.target_id, cols: 80, rows: 24 });

  await succeeds("tavo_term_write", { term_id: term, input: "echo second-$((6*7))\r" });
  await readUntil(term, (t) => /^second-42$/m.test(t), "the second write in the agent's terminal");
  let pageOutput = "";
  await waitFor(async () => {
    const polled = await controller.invoke("poll_remote_terminal_output", { hostId, termNum: page.term_num });
    pageOutput += Buffer.from(polled.data_base64 ?? "", "base64").toString("utf8");
    return pageOutput.length > 0 ? pageOutput : null;
  }, 20_000, "the page's terminal output");
  const later = await controller.invoke("poll_remote_terminal_output", { hostId, termNum: page.term_num });
  pageOutput += Buffer.from(later.data_base64 ?? "", "base64").toString("utf8");
  assert.ok(!pageOutput.includes("second"), `the page's terminal got the agent's keystrokes:\n${pageOutput}`);
  await controller.invoke("close_remote_terminal", { hostId, targetId: caps.target_id, termId: page.summary.term_id, forceKill: true });
  await succeeds("tavo_term_close", { term_id: term });
});

test("with its agent switches off the host itself refuses commands and terminals", async () => {
  const caps = await succeeds("tavo_capabilities");
  // The targets the agent holds still show the switches on, so only the host can refuse.
  await host.agentsOff();
  // A terminal the page opened has no view yet: the agent's write attaches it first.
  const page = await controller.invoke("open_remote_terminal", { hostId, targetId: caps.target_id, cols: 80, rows: 24 });
  for (const [name, args] of [
    ["tavo_exec_command", { command: "true" }],
    ["tavo_term_open", { shell: "bash" }],
    ["tavo_term_write", { term_id: page.summary.term_id, input: "true\r" }],
  ]) {
    const error = await refused(name, args);
    assert.equal(error.code, "MCP_SCOPE_DENIED", `${name}: ${JSON.stringify(error)}`);
    assert.match(error.message, /^MCP_SCOPE_DENIED: AI MCP control is disabled/, name);
  }
  await controller.invoke("close_remote_terminal", { hostId, targetId: caps.target_id, termId: page.summary.term_id, forceKill: true });
});

// Why a host runs no terminals, as the page's terminal section says it and as an agent is
// told it: the page's platform list and English sentences against the native table that
// tests/frontend/terminal_refusal_dump.cpp prints, both ways.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";
import { loadTs } from "../unit/loadTs.mjs";

const dump = process.env.TAVO_TERMINAL_REFUSAL_DUMP;
const { NO_TERMINAL_PLATFORMS, terminalRefusalKey } = await loadTs("src/screens/terminal/session.ts");
const { TEXTS } = await loadTs("src/i18n/screens/terminal.ts");

function nativeTable() {
  assert.ok(dump, "TAVO_TERMINAL_REFUSAL_DUMP names the terminal_refusal_dump program (ctest sets it)");
  return JSON.parse(execFileSync(dump, { encoding: "utf8" }));
}

const noTerminal = { capabilities: { terminal: null } };

test("the page names the native platforms and says the native sentences", () => {
  const native = nativeTable();
  assert.deepEqual([...NO_TERMINAL_PLATFORMS].sort(), [...native.platforms].sort());
  for (const platform of native.platforms) {
    assert.equal(terminalRefusalKey(` ${platform.toUpperCase()} `, noTerminal), "terminal.noneOnPlatform", platform);
  }
  assert.equal(terminalRefusalKey("linux", noTerminal), "terminal.offOnHost");
  assert.equal(TEXTS["terminal.noneOnPlatform"]["en-US"], native.none_on_platform);
  assert.equal(TEXTS["terminal.offOnHost"]["en-US"], native.off_on_host);
});

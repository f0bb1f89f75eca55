// The page's wrapper table against the native command table the program dispatches from
// (printed by tests/frontend/command_table_dump.cpp): the same commands, modes and
// argument keys with their kinds and optionality, in the same order, both ways.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";
import { loadTs } from "../unit/loadTs.mjs";

const dump = process.env.TAVO_COMMAND_TABLE_DUMP;
const { COMMAND_TABLE } = await loadTs("src/native/commandTable.ts");

function nativeTable() {
  assert.ok(dump, "TAVO_COMMAND_TABLE_DUMP names the command_table_dump program (ctest sets it)");
  return execFileSync(dump, { encoding: "utf8" })
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

const pageTable = () => COMMAND_TABLE.map(([name, mode, args]) => ({ name, mode, args: [...args] }));

/** Every difference between the two tables, as readable lines. */
function differences(native, page) {
  const out = [];
  const byName = (rows) => new Map(rows.map((row) => [row.name, row]));
  const n = byName(native);
  const p = byName(page);
  if (n.size !== native.length) out.push("native table names a command twice");
  if (p.size !== page.length) out.push("page table names a command twice");
  for (const [name, row] of n) {
    const mine = p.get(name);
    if (!mine) out.push(`page lacks ${name}`);
    else {
      if (mine.mode !== row.mode) out.push(`${name}: mode ${mine.mode} on the page, ${row.mode} natively`);
      if (JSON.stringify(mine.args) !== JSON.stringify(row.args)) {
        out.push(`${name}: page args ${mine.args.join(" ")} != native ${row.args.join(" ")}`);
      }
    }
  }
  for (const name of p.keys()) if (!n.has(name)) out.push(`native side lacks ${name}`);
  return out;
}

test("the page's wrappers are exactly the native commands", () => {
  const native = nativeTable();
  assert.equal(native.length, 185);
  assert.deepEqual(differences(native, pageTable()), []);
});

test("the comparison sees a command or key added, dropped or renamed on either side", () => {
  const native = nativeTable();
  const page = pageTable();
  const edits = [
    (t) => t.pop(),
    (t) => t.push({ name: "resolve_manual_approval", mode: "async", args: ["requestId:text"] }),
    (t) => (t[3].name = `${t[3].name}_v2`),
    (t) => (t[3].mode = t[3].mode === "sync" ? "async" : "sync"),
    (t) => t.find((c) => c.name === "connect_remote_host").args.pop(),
    (t) => t.find((c) => c.name === "connect_remote_host").args.push("extra:bool?"),
    (t) => (t.find((c) => c.name === "connect_remote_host").args[1] = "pin:text?"),
    (t) => t.find((c) => c.name === "connect_remote_host").args.reverse(),
  ];
  for (const edit of edits) {
    for (const side of ["native", "page"]) {
      const a = structuredClone(native);
      const b = structuredClone(page);
      edit(side === "native" ? a : b);
      assert.notDeepEqual(differences(a, b), [], `${edit} on the ${side} side`);
    }
  }
});

// The value readers and the field tables that read records with them: what each kind takes
// and what it gives for anything else.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const values = await loadTs("src/native/values.ts");
const { readRecord, readRecords } = values;

// Inputs of every kind a JSON answer can carry, and a few it cannot.
const INPUTS = {
  text: "a <b>text</b>",
  empty: "",
  zero: 0,
  number: 42.5,
  negative: -3,
  nan: Number.NaN,
  infinite: Number.POSITIVE_INFINITY,
  yes: true,
  no: false,
  null: null,
  undefined: undefined,
  array: ["x", 1, "y", null],
  object: { k: "v" },
};

test("each kind reads its own values and gives its empty value (or null) for anything else", () => {
  const expected = {
    text: { text: "a <b>text</b>", empty: "" },
    number: { zero: 0, number: 42.5, negative: -3 },
    flag: { yes: true },
    texts: { array: ["x", "y"] },
    textOrNull: { text: "a <b>text</b>" },
    maybeText: { text: "a <b>text</b>", empty: "" },
    maybeNumber: { zero: 0, number: 42.5, negative: -3 },
    maybeBool: { yes: true, no: false },
  };
  const otherwise = { text: "", number: 0, flag: false, texts: [], textOrNull: null, maybeText: null, maybeNumber: null, maybeBool: null };
  for (const [kind, taken] of Object.entries(expected)) {
    const table = Object.fromEntries(Object.keys(INPUTS).map((name) => [name, [kind, name]]));
    const record = readRecord(INPUTS, table);
    for (const name of Object.keys(INPUTS)) {
      const want = name in taken ? taken[name] : otherwise[kind];
      assert.deepEqual(record[name], want, `${kind} of ${name}`);
    }
  }
});

test("text and number fields take a fallback for a value of another kind", () => {
  const table = { name: ["text", "name", "unnamed"], size: ["number", "size", -1] };
  const cases = [
    [{ name: "n", size: 3 }, { name: "n", size: 3 }],
    [{ name: "", size: 0 }, { name: "", size: 0 }],
    [{ name: 7, size: "3" }, { name: "unnamed", size: -1 }],
    [{ size: Number.NaN }, { name: "unnamed", size: -1 }],
    [null, { name: "unnamed", size: -1 }],
  ];
  for (const [input, want] of cases) assert.deepEqual(readRecord(input, table), want, JSON.stringify(input));
});

test("a dotted key reads into nested objects; anything on the way that is no object reads as empty", () => {
  const table = { id: ["text", "beacon.host_id"], port: ["number", "beacon.inner.port"] };
  const cases = [
    [{ beacon: { host_id: "h", inner: { port: 9 } } }, { id: "h", port: 9 }],
    [{ beacon: { host_id: 1, inner: [9] } }, { id: "", port: 0 }],
    [{ beacon: "h" }, { id: "", port: 0 }],
    [{ beacon: [{ host_id: "h" }] }, { id: "", port: 0 }],
    [{ "beacon.host_id": "h" }, { id: "", port: 0 }],
  ];
  for (const [input, want] of cases) assert.deepEqual(readRecord(input, table), want, JSON.stringify(input));
});

test("a field made by a function sees the whole object; what is not an object reads as {}", () => {
  const table = { id: ["text", "id"], name: (o) => (typeof o.name === "string" ? o.name : `#${Object.keys(o).length}`) };
  const cases = [
    [{ id: "a", name: "A" }, { id: "a", name: "A" }],
    [{ id: "a" }, { id: "a", name: "#1" }],
    [["a"], { id: "", name: "#0" }],
    ["a", { id: "", name: "#0" }],
    [undefined, { id: "", name: "#0" }],
  ];
  for (const [input, want] of cases) assert.deepEqual(readRecord(input, table), want, JSON.stringify(input));
  // Only the table's fields come out, in the table's order.
  assert.deepEqual(Object.keys(readRecord({ name: "x", id: "i", extra: 1 }, table)), ["id", "name"]);
});

test("a list reads each entry; entries the filter refuses are left out, entries of no object read as {}", () => {
  const table = { id: ["text", "id"], on: ["flag", "on"] };
  const keepWithId = (record) => record.id !== "";
  const cases = [
    [[{ id: "a", on: true }, { id: "" }, "b", null, { id: "c", on: "yes" }], keepWithId, [{ id: "a", on: true }, { id: "c", on: false }]],
    [[{ id: "a" }, 3], undefined, [{ id: "a", on: false }, { id: "", on: false }]],
    [{ 0: { id: "a" } }, keepWithId, []],
    ["ab", keepWithId, []],
    [null, keepWithId, []],
  ];
  for (const [input, keep, want] of cases) assert.deepEqual(readRecords(input, table, keep), want, JSON.stringify(input));
  // The filter sees the entry the record was read from too.
  const raw = readRecords([{ id: "a", port: 0 }, { id: "b", port: 2 }], table, (_, o) => o.port > 0);
  assert.deepEqual(raw, [{ id: "b", on: false }]);
});

test("the plain readers", () => {
  const { asObject, objectOrNull, asText, asNumber, asArray, asTexts, isObject } = values;
  const list = [1];
  const object = { a: 1 };
  assert.equal(asObject(object), object);
  assert.deepEqual([asObject(null), asObject([1]), asObject("x")], [{}, {}, {}]);
  assert.equal(objectOrNull(object), object);
  assert.deepEqual([objectOrNull(null), objectOrNull([1]), objectOrNull(3)], [null, null, null]);
  assert.deepEqual([isObject({}), isObject([]), isObject(null)], [true, false, false]);
  assert.deepEqual([asText("t"), asText(1), asText(null, "f")], ["t", "", "f"]);
  assert.deepEqual([asNumber(1), asNumber("1"), asNumber(Number.NaN, 5)], [1, 0, 5]);
  assert.equal(asArray(list), list);
  assert.deepEqual([asArray({ length: 1 }), asArray("ab")], [[], []]);
  assert.deepEqual(asTexts(["a", 1, "", null]), ["a", ""]);
});

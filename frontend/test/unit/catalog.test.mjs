import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { CATALOG_GROUPS, LANGUAGES } = await loadTs("src/i18n/catalog.ts");

test("every key is defined once, with a text in each language", () => {
  const seen = new Map();
  CATALOG_GROUPS.forEach((group, index) => {
    for (const [key, texts] of Object.entries(group)) {
      assert.ok(!seen.has(key), `${key} defined in groups ${seen.get(key)} and ${index}`);
      seen.set(key, index);
      for (const language of LANGUAGES) assert.ok(texts[language]?.trim(), `${key} lacks ${language}`);
    }
  });
});

test("both languages name the same placeholders", () => {
  const names = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
  for (const group of CATALOG_GROUPS)
    for (const [key, texts] of Object.entries(group)) assert.deepEqual(names(texts["zh-CN"]), names(texts["en-US"]), key);
});

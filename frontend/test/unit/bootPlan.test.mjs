// The boot script's choice between a hot bundle and the built-in one.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { transformWithEsbuild } from "vite";

// The module is TypeScript: strip its types the way the build does, then import it.
const path = fileURLToPath(new URL("../../src/native/bootPlan.ts", import.meta.url));
const { code } = await transformWithEsbuild(readFileSync(path, "utf8"), path, { format: "esm" });
const { hotUiPlan } = await import(`data:text/javascript,${encodeURIComponent(code)}`);

const active = {
  active: true,
  version: "0.2.0",
  nativeVersion: "0.1.8.0065",
  baseUrl: "tavoota://localhost/0.2.0/",
  entryJs: "/assets/main-X.js",
  cssFiles: ["assets/main-X.css", "/assets/extra.css"],
};

test("an active descriptor names the entry and styles under its base", () => {
  assert.deepEqual(hotUiPlan(active), {
    version: "0.2.0",
    entry: "tavoota://localhost/0.2.0/assets/main-X.js",
    styles: ["tavoota://localhost/0.2.0/assets/main-X.css", "tavoota://localhost/0.2.0/assets/extra.css"],
  });
});

test("the built-in bundle runs unless the descriptor is active and complete", () => {
  const cases = [
    null,
    undefined,
    { ...active, active: false },
    { ...active, baseUrl: "" },
    { ...active, entryJs: "" },
    // This platform's descriptor: inactive, empty paths.
    { active: false, version: "0.1.8.0065", nativeVersion: "0.1.8.0065", baseUrl: "", entryJs: "", cssFiles: [] },
  ];
  for (const descriptor of cases) assert.equal(hotUiPlan(descriptor), null, JSON.stringify(descriptor));
});

test("only one trailing slash of the base is dropped", () => {
  assert.equal(hotUiPlan({ ...active, baseUrl: "x//", cssFiles: [] }).entry, "x//assets/main-X.js");
});

// The page's import order: i18n < native < live < screens/shared < screens/<feature> <
// screens < App, no import circle, no two names that differ only in case.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { importOrderProblems, layerOf, LAYERS } from "../../tools/importOrder.mjs";

const src = fileURLToPath(new URL("../../src", import.meta.url));

test("the page's modules follow the import order", () => {
  assert.deepEqual(importOrderProblems(src), []);
});

// A small page that follows the order; each case plants one file and names what is found.
const TIDY = {
  "i18n/catalog.ts": `import type { Texts } from "./languages";\nexport const t = (k: string) => k;\n`,
  "i18n/languages.ts": `export type Texts = Record<string, string>;\n`,
  "native/shell.ts": `import { t } from "../i18n/catalog";\nexport const shell = t("x");\n`,
  "live/view.ts": `import { shell } from "../native/shell";\nexport const view = shell;\n`,
  "screens/shared/store.ts": `import { view } from "../../live/view";\nexport const store = view;\n`,
  "screens/shared/style.css": `p { color: red; }\n`,
  "screens/stage/Stage.tsx": `import { store } from "../shared/store";\nimport "../shared/style.css";\nexport const Stage = store;\n`,
  "screens/wall/Wall.tsx": `import { store } from "../shared/store";\nexport const Wall = () => import("../shared/store").then(() => store);\n`,
  "screens/MainWindow.tsx": `import { Stage } from "./stage/Stage";\nimport { Wall } from "./wall/Wall";\nexport const Main = [Stage, Wall];\n`,
  "App.tsx": `import { Main } from "./screens/MainWindow";\nexport const App = Main;\n`,
};

function problemsWith(planted) {
  const root = mkdtempSync(join(tmpdir(), "tavo-import-order-"));
  try {
    for (const [path, text] of Object.entries({ ...TIDY, ...planted })) {
      mkdirSync(dirname(join(root, path)), { recursive: true });
      writeFileSync(join(root, path), text);
    }
    return importOrderProblems(root);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

test("a page in order has no problem", () => {
  assert.deepEqual(problemsWith({}), []);
});

test("each kind of fault is found, type-only and dynamic imports included", () => {
  const cases = [
    {
      name: "a lower layer imports a higher one",
      planted: { "native/shell.ts": `import type { view } from "../live/view";\nexport const shell = 1;\n` },
      found: [
        "back edge: native/shell.ts -> live/view.ts (native may not import live)",
        "import circle: live/view.ts <-> native/shell.ts",
      ],
    },
    {
      name: "the shared pieces import a feature",
      planted: { "screens/shared/store.ts": `export const store = () => import("../stage/Stage");\n` },
      found: [
        "back edge: screens/shared/store.ts -> screens/stage/Stage.tsx (screens/shared may not import screens/stage)",
        "import circle: screens/shared/store.ts <-> screens/stage/Stage.tsx",
      ],
    },
    {
      name: "a feature imports the screens above it",
      planted: { "screens/wall/Wall.tsx": `import type { Main } from "../MainWindow";\nexport const Wall = 1;\n` },
      found: [
        "back edge: screens/wall/Wall.tsx -> screens/MainWindow.tsx (screens/wall may not import screens)",
        "import circle: screens/MainWindow.tsx <-> screens/wall/Wall.tsx",
      ],
    },
    {
      name: "one feature imports another",
      planted: { "screens/wall/Wall.tsx": `import { Stage } from "../stage/Stage";\nexport const Wall = Stage;\n` },
      found: [
        "back edge: screens/wall/Wall.tsx -> screens/stage/Stage.tsx (the feature wall may not import the feature stage: shared pieces go to screens/shared)",
      ],
    },
    {
      name: "a feature's style sheet is taken by another feature",
      planted: {
        "screens/stage/look.css": `p { margin: 0; }\n`,
        "screens/wall/Wall.tsx": `import "../stage/look.css";\nexport const Wall = 1;\n`,
      },
      found: [
        "back edge: screens/wall/Wall.tsx -> screens/stage/look.css (the feature wall may not import the feature stage: shared pieces go to screens/shared)",
      ],
    },
    {
      name: "a circle inside one layer",
      planted: {
        "screens/stage/Stage.tsx": `import { keys } from "./keys";\nexport const Stage = keys;\n`,
        "screens/stage/keys.ts": `import type { Stage } from "./Stage";\nexport const keys = 1;\n`,
      },
      found: ["import circle: screens/stage/Stage.tsx <-> screens/stage/keys.ts"],
    },
    {
      name: "names that differ only in case",
      planted: {
        "screens/wall/thumbnails.ts": `export const thumbnails = 1;\n`,
        "screens/wall/Thumbnails.tsx": `export const Thumbnails = 1;\n`,
        "screens/stage/stagePanel.css": `p { margin: 0; }\n`,
        "screens/stage/StagePanel.tsx": `export const StagePanel = 1;\n`,
      },
      found: [
        "case pair: screens/stage/StagePanel.tsx and screens/stage/stagePanel.css differ only in case",
        "case pair: screens/wall/Thumbnails.tsx and screens/wall/thumbnails.ts differ only in case",
      ],
    },
    {
      name: "an import that names no file",
      planted: { "screens/wall/Wall.tsx": `import { gone } from "../shared/gone";\nexport const Wall = gone;\n` },
      found: [`screens/wall/Wall.tsx: imports "../shared/gone", which is not a file of the page`],
    },
    {
      name: "a folder outside the layers",
      planted: { "extra/tool.ts": `import { shell } from "../native/shell";\nexport const tool = shell;\n` },
      found: ["outside the layers: extra/tool.ts"],
    },
  ];
  for (const { name, planted, found } of cases) {
    assert.deepEqual(problemsWith(planted), found, name);
  }
});

test("a module's layer comes from its folder", () => {
  const cases = [
    ["App.tsx", "App", null],
    ["boot.ts", "App", null],
    ["i18n/screens/stage.ts", "i18n", null],
    ["native/values.ts", "native", null],
    ["live/view.ts", "live", null],
    ["screens/shared/store.ts", "screens/shared", null],
    ["screens/stage/keys.ts", "screens/<feature>", "stage"],
    ["screens/stage/deep/more.ts", "screens/<feature>", "stage"],
    ["screens/MainWindow.tsx", "screens", null],
  ];
  for (const [path, layer, feature] of cases) {
    assert.deepEqual(layerOf(path), { layer: LAYERS.indexOf(layer), feature }, path);
  }
  assert.equal(layerOf("extra/tool.ts"), null);
});

// The raw-HTML check that stops the build.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { rawHtmlUses } from "../../tools/rawHtml.mjs";

const frontend = fileURLToPath(new URL("../..", import.meta.url));
const inner = "inner" + "HTML";
const dangerous = "dangerouslySetInner" + "HTML";

test("the page's sources and the shell's bridge use no raw HTML", () => {
  assert.deepEqual(rawHtmlUses(frontend, ["src", "shell"]), []);
});

test("every use is found, in any folder depth and file kind", () => {
  const root = mkdtempSync(join(tmpdir(), "tavo-rawhtml-"));
  try {
    mkdirSync(join(root, "src/deep"), { recursive: true });
    mkdirSync(join(root, "shell"));
    writeFileSync(join(root, "src/deep/a.tsx"), `const x = 1;\nel.${inner} = t; <p ${dangerous}={{}} />\n`);
    writeFileSync(join(root, "shell/b.ts"), `// ${inner}\n`);
    writeFileSync(join(root, "src/ok.ts"), "el.textContent = t; // a text node only\n");
    assert.deepEqual(rawHtmlUses(root, ["src", "shell"]).sort(), [
      `shell/b.ts:1: ${inner}`,
      `src/deep/a.tsx:2: ${dangerous}`,
      `src/deep/a.tsx:2: ${inner}`,
    ]);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test("the build stops on a use", async () => {
  const root = mkdtempSync(join(tmpdir(), "tavo-rawhtml-build-"));
  try {
    mkdirSync(join(root, "src"));
    mkdirSync(join(root, "shell"));
    writeFileSync(join(root, "index.html"), '<script type="module" src="/src/probe.ts"></script>');
    writeFileSync(join(root, "src/probe.ts"), `export const probe = (el: Element) => (el.${inner} = "");\n`);
    await assert.rejects(
      build({ root, configFile: join(frontend, "vite.config.ts"), logLevel: "silent", build: { write: false } }),
      /raw HTML is not allowed[\s\S]*src\/probe\.ts:1/,
    );
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

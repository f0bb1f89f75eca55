// Imports a TypeScript module of the front-end in node's test runner: its types are
// stripped the way the build does (esbuild, which vite runs for TypeScript), imports of
// other local modules included, so a pure module can be tested without a bundle. esbuild
// bundles directly: a whole vite build per module made the unit tests a minute long.
import { build } from "esbuild";
import { fileURLToPath } from "node:url";

const frontend = fileURLToPath(new URL("../../", import.meta.url));

/**
 * The code of `src/...` (a path relative to the front-end folder) with its local imports:
 * an ES module, or with `globalName` a script defining that global (for a plain page).
 */
export async function bundleTs(relativePath, globalName) {
  const out = await build({
    absWorkingDir: frontend,
    entryPoints: [relativePath],
    tsconfig: "tsconfig.json",
    bundle: true,
    write: false,
    minify: false,
    logLevel: "silent",
    target: "es2022",
    // Style sheets go to a file of their own in the build; a module's code leaves them out.
    loader: { ".css": "empty" },
    ...(globalName ? { format: "iife", globalName } : { format: "esm" }),
  });
  return out.outputFiles[0].text;
}

/** The exports of `src/...` (a path relative to the front-end folder). */
export async function loadTs(relativePath) {
  return import(`data:text/javascript,${encodeURIComponent(await bundleTs(relativePath))}`);
}

// Imports a TypeScript module of the front-end in node's test runner: its types are
// stripped the way the build does (esbuild through vite), imports of other local modules
// included, so a pure module can be tested without a bundle.
import { build } from "vite";
import { fileURLToPath } from "node:url";

/**
 * The code of `src/...` (a path relative to the front-end folder) with its local imports:
 * an ES module, or with `globalName` a script defining that global (for a plain page).
 */
export async function bundleTs(relativePath, globalName) {
  const entry = fileURLToPath(new URL(`../../${relativePath}`, import.meta.url));
  const out = await build({
    configFile: false,
    logLevel: "silent",
    build: {
      write: false,
      minify: false,
      lib: globalName
        ? { entry, formats: ["iife"], name: globalName, fileName: "module" }
        : { entry, formats: ["es"], fileName: "module" },
      rollupOptions: { external: [] },
    },
  });
  return (Array.isArray(out) ? out[0] : out).output[0].code;
}

/** The exports of `src/...` (a path relative to the front-end folder). */
export async function loadTs(relativePath) {
  return import(`data:text/javascript,${encodeURIComponent(await bundleTs(relativePath))}`);
}

// Imports a TypeScript module of the front-end in node's test runner: its types are
// stripped the way the build does (esbuild through vite), imports of other local modules
// included, so a pure module can be tested without a bundle.
import { build } from "vite";
import { fileURLToPath } from "node:url";

/** The exports of `src/...` (a path relative to the front-end folder). */
export async function loadTs(relativePath) {
  const entry = fileURLToPath(new URL(`../../${relativePath}`, import.meta.url));
  const out = await build({
    configFile: false,
    logLevel: "silent",
    build: {
      write: false,
      minify: false,
      lib: { entry, formats: ["es"], fileName: "module" },
      rollupOptions: { external: [] },
    },
  });
  const code = (Array.isArray(out) ? out[0] : out).output[0].code;
  return import(`data:text/javascript,${encodeURIComponent(code)}`);
}

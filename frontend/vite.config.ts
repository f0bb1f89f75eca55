// Builds the page into dist/, which the native build embeds (brotli, CSP hashes).
// The shell's bridge script is built here too, as a classic script at a fixed name,
// so that the page and the bridge always come from the same build.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig, transformWithEsbuild, type Plugin } from "vite";
import { rawHtmlUses } from "./tools/rawHtml.mjs";

const bridgeSource = fileURLToPath(new URL("./shell/bridge.ts", import.meta.url));
// Text from hosts and the cloud is rendered as text only: no raw-HTML property anywhere
// in the page's sources or the shell's bridge.
function noRawHtml(): Plugin {
  let root = ".";
  return {
    name: "tavo-no-raw-html",
    configResolved(config) {
      root = config.root;
    },
    buildStart() {
      const uses = rawHtmlUses(root, ["src", "shell"]);
      if (uses.length > 0) this.error(`raw HTML is not allowed:\n${uses.join("\n")}`);
    },
  };
}

function shellFiles(): Plugin {
  return {
    name: "tavo-shell-files",
    apply: "build",
    async generateBundle(_options, bundle) {
      const bridge = await transformWithEsbuild(readFileSync(bridgeSource, "utf8"), bridgeSource, {
        format: "iife",
        minify: true,
        target: "es2020",
      });
      this.emitFile({ type: "asset", fileName: "__tavo/bridge.js", source: bridge.code });

      // The entry description names the application script and its style sheets.
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== "chunk" || !chunk.facadeModuleId?.endsWith("/src/main.tsx")) continue;
        const css = [...((chunk as any).viteMetadata?.importedCss ?? [])];
        this.emitFile({
          type: "asset",
          fileName: "tavo-ui-entry.json",
          source: JSON.stringify({ entryJs: chunk.fileName, cssFiles: css }),
        });
      }
    },
  };
}

export default defineConfig({
  base: "./",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  server: { port: 1422, strictPort: true, host: "localhost" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2020",
    modulePreload: { polyfill: false },
    // Every asset is a file of its own: the policy forbids data: scripts and styles.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        manualChunks(id) {
          if (id.includes("/node_modules/preact/")) return "vendor-preact";
          // The bridge layer is shared by the boot script and the application: in a chunk
          // of its own, so that loading the application never runs the boot script again.
          if (id.includes("/src/native/") || id.includes("/src/i18n/")) return "remote-workspace";
          return undefined;
        },
      },
    },
  },
  plugins: [noRawHtml(), shellFiles()],
});

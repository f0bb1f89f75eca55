// Text from hosts and the cloud is never parsed as HTML: the page's sources may not use
// the raw-HTML properties at all. The build stops on the first use (see vite.config.ts).
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";

// Spelled in pieces so that this file does not name what it forbids.
const FORBIDDEN = new RegExp(["inner", "dangerouslySetInner"].map((p) => `\\b${p}HTML\\b`).join("|"), "g");

function* files(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) yield* files(path);
    else if (/\.(ts|tsx|js|jsx|mjs|html)$/.test(entry.name)) yield path;
  }
}

/** "file:line: name" for every use under the given folders of `root`. */
export function rawHtmlUses(root, folders) {
  const found = [];
  for (const folder of folders) {
    for (const path of files(join(root, folder))) {
      readFileSync(path, "utf8")
        .split("\n")
        .forEach((line, i) => {
          for (const match of line.matchAll(FORBIDDEN)) found.push(`${relative(root, path)}:${i + 1}: ${match[0]}`);
        });
    }
  }
  return found;
}

// The page's modules import downwards only, in this order of layers:
//
//   i18n < native < live < screens/shared < screens/<feature> < screens < App
//
// A module may import its own layer and the layers below it; the features (the folders of
// screens/ other than shared) are peers that never import each other, and what two of them
// share lives in screens/shared. Type-only imports count like any other: a circle of types
// is still a circle. No module takes part in an import circle, and no two names in one
// folder differ only in case (a case-insensitive checkout keeps one of them, and an import
// of one finds the other).
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, extname, join, relative } from "node:path";
import ts from "typescript";

/** The layers from the bottom up; a module's layer comes from its folder. */
export const LAYERS = ["i18n", "native", "live", "screens/shared", "screens/<feature>", "screens", "App"];

const SOURCE = /\.(ts|tsx|mts|js|jsx|mjs)$/;
const RESOLVE = ["", ".ts", ".tsx", ".mts", ".js", ".jsx", ".mjs", "/index.ts", "/index.tsx"];

/** The layer (index into LAYERS) and feature of a path relative to the source folder, or null. */
export function layerOf(path) {
  const parts = path.split("/");
  if (parts.length === 1) return { layer: LAYERS.indexOf("App"), feature: null };
  const [top, second] = parts;
  if (top === "i18n" || top === "native" || top === "live") return { layer: LAYERS.indexOf(top), feature: null };
  if (top !== "screens") return null;
  if (parts.length === 2) return { layer: LAYERS.indexOf("screens"), feature: null };
  if (second === "shared") return { layer: LAYERS.indexOf("screens/shared"), feature: null };
  return { layer: LAYERS.indexOf("screens/<feature>"), feature: second };
}

const layerName = (at) => (at.feature ? `screens/${at.feature}` : LAYERS[at.layer]);

function* walk(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    yield { path, entry };
    if (entry.isDirectory()) yield* walk(path);
  }
}

const isFile = (path) => {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
};

/** Every module under `src` with the local modules it imports (paths relative to `src`). */
export function importGraph(src) {
  const graph = new Map();
  const problems = [];
  for (const { path, entry } of walk(src)) {
    if (!entry.isFile() || !SOURCE.test(entry.name)) continue;
    const from = relative(src, path);
    const imports = new Set();
    const info = ts.preProcessFile(readFileSync(path, "utf8"), true, true);
    for (const { fileName } of info.importedFiles) {
      if (!fileName.startsWith(".")) continue;
      const base = join(dirname(path), fileName);
      const found = RESOLVE.map((ext) => base + ext).find(isFile);
      if (!found) problems.push(`${from}: imports "${fileName}", which is not a file of the page`);
      else imports.add(relative(src, found)); // a style sheet too: its folder's layer applies
    }
    graph.set(from, [...imports].sort());
  }
  return { graph, problems };
}

/** The import circles of a graph: each a sorted list of its modules (strongly connected). */
export function importCircles(graph) {
  let index = 0;
  const at = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const circles = [];
  const visit = (v) => {
    at.set(v, index);
    low.set(v, index++);
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!at.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v), at.get(w)));
    }
    if (low.get(v) !== at.get(v)) return;
    const members = [];
    let w;
    do {
      w = stack.pop();
      onStack.delete(w);
      members.push(w);
    } while (w !== v);
    if (members.length > 1 || (graph.get(v) ?? []).includes(v)) circles.push(members.sort());
  };
  for (const v of [...graph.keys()].sort()) if (!at.has(v)) visit(v);
  return circles.sort((a, b) => (a[0] < b[0] ? -1 : 1));
}

/** Imports that go up a layer or across from one feature to another, as "from -> to" lines. */
export function backEdges(graph) {
  const found = [];
  for (const [from, imports] of graph) {
    const a = layerOf(from);
    for (const to of imports) {
      const b = layerOf(to);
      if (!a || !b) continue; // reported as outside the layers
      if (b.layer > a.layer) {
        found.push(`${from} -> ${to} (${layerName(a)} may not import ${layerName(b)})`);
      } else if (a.feature && b.feature && a.feature !== b.feature) {
        found.push(`${from} -> ${to} (the feature ${a.feature} may not import the feature ${b.feature}: shared pieces go to screens/shared)`);
      }
    }
  }
  return found.sort();
}

/** Names in one folder under `root` that differ only in case (extensions left out). */
export function casePairs(root) {
  const found = [];
  const folders = [root, ...[...walk(root)].filter((e) => e.entry.isDirectory()).map((e) => e.path)];
  for (const folder of folders) {
    const seen = new Map();
    for (const name of readdirSync(folder).sort()) {
      const stem = name.slice(0, name.length - extname(name).length) || name;
      const key = stem.toLowerCase();
      const other = seen.get(key);
      if (other !== undefined && other.stem !== stem) {
        found.push(`${relative(root, join(folder, other.name))} and ${relative(root, join(folder, name))} differ only in case`);
      } else if (other === undefined) seen.set(key, { stem, name });
    }
  }
  return found;
}

/** Everything wrong with the import order of the page under `src`, one line each. */
export function importOrderProblems(src) {
  const { graph, problems } = importGraph(src);
  return [
    ...problems,
    ...[...graph.keys()].filter((path) => !layerOf(path)).map((path) => `outside the layers: ${path}`),
    ...backEdges(graph).map((edge) => `back edge: ${edge}`),
    ...importCircles(graph).map((circle) => `import circle: ${circle.join(" <-> ")}`),
    ...casePairs(src).map((pair) => `case pair: ${pair}`),
  ];
}

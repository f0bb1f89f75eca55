// Timing a page from a command's answer in hand to the frame that paints the rows it
// brings, the same way in the app and in a minimal page rendering the same rows: the
// page benchmarks of frontend/bench share these.
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const frontend = fileURLToPath(new URL("..", import.meta.url));

/// The minimal page's origin: `/` is `body` (the markup inside <body>, for the theme the
/// query names) under the app's style sheets `styles` (paths in frontend/) and the module
/// `script` (in frontend/bench/), preact from node_modules through an import map, and the
/// saved answer at `/answer.json`.
export async function serveLimitPage({ script, styles, body, answerBytes }) {
  const files = {
    [`/${script}`]: [join(frontend, "bench", script), "text/javascript"],
    "/preact.module.js": [join(frontend, "node_modules/preact/dist/preact.module.js"), "text/javascript"],
    "/jsxRuntime.module.js": [join(frontend, "node_modules/preact/jsx-runtime/dist/jsxRuntime.module.js"), "text/javascript"],
  };
  for (const style of styles) files[`/${style}`] = [join(frontend, style), "text/css"];
  const page = (theme) => `<!doctype html>
<html lang="en" data-theme="${theme}"><head><meta charset="UTF-8">
${styles.map((style) => `<link rel="stylesheet" href="/${style}">`).join("\n")}
<script type="importmap">{"imports":{"preact":"/preact.module.js","preact/jsx-runtime":"/jsxRuntime.module.js"}}</script>
<script type="module" src="/${script}"></script>
</head><body>${body}</body></html>`;
  const server = createServer((request, reply) => {
    const url = new URL(request.url, "http://x");
    if (url.pathname === "/") return reply.writeHead(200, { "Content-Type": "text/html" }).end(page(url.searchParams.get("theme") ?? "light"));
    if (url.pathname === "/answer.json") return reply.writeHead(200, { "Content-Type": "application/json" }).end(answerBytes);
    const file = files[url.pathname];
    if (!file) return reply.writeHead(404).end();
    reply.writeHead(200, { "Content-Type": file[1] }).end(readFileSync(file[0]));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { origin: `http://localhost:${server.address().port}`, close: () => server.close() };
}

/// Installed before every load (Playwright's init script, so it imports nothing), with the
/// paths of the answers, the selector of the rows and the names of the performance marks
/// of a sample's answer and paint. An answer is in hand when the page's parse of it
/// resolves; one that brings rows to a page showing none starts a sample. Its rows are
/// there when a mutation leaves that many of them; the frame that paints them ends after
/// the next animation frame's rendering, when a message posted from its callback is taken.
export function instrumentPaint([answerPaths, rowSelector, [answerMark, paintedMark]]) {
  const bench = (window.__paintBench = { samples: [], pending: null, markup: null, frames: [] });
  // Frames over 50 ms, to split a sample's time into script and rendering (style, layout,
  // paint).
  new PerformanceObserver((list) => {
    for (const f of list.getEntries())
      bench.frames.push({
        start: f.startTime,
        end: f.startTime + f.duration,
        renderingMs: f.renderStart > 0 ? f.startTime + f.duration - f.renderStart : 0,
        styleLayoutMs: f.styleAndLayoutStart > 0 ? f.startTime + f.duration - f.styleAndLayoutStart : 0,
        scriptMs: f.scripts.reduce((sum, s) => sum + s.duration, 0),
      });
  }).observe({ type: "long-animation-frame", buffered: true });
  const rows = () => document.querySelectorAll(rowSelector);
  // A list's shape as data (elements with their sorted attributes, and texts), to compare
  // the two pages' rows without serialising them as HTML.
  const treeOf = (node) =>
    node.nodeType === Node.TEXT_NODE
      ? node.data
      : {
          tag: node.localName,
          attrs: [...node.attributes].map((a) => [a.name, a.value]).sort(),
          children: [...node.childNodes].filter((c) => c.nodeType === Node.TEXT_NODE || c.nodeType === Node.ELEMENT_NODE).map(treeOf),
        };
  const fetchOriginal = window.fetch;
  window.fetch = async function (input, init) {
    const reply = await fetchOriginal.call(this, input, init);
    const url = input instanceof Request ? input.url : new URL(String(input), location.href).href;
    if (answerPaths.some((p) => url.endsWith(p))) {
      const parse = reply.json.bind(reply);
      reply.json = () =>
        parse().then((value) => {
          if (bench.pending === null && Array.isArray(value) && value.length > 0 && rows().length === 0) {
            bench.pending = { answerAt: performance.now(), expected: value.length };
            performance.mark(answerMark);
          }
          return value;
        });
    }
    return reply;
  };
  new MutationObserver(() => {
    const sample = bench.pending;
    if (sample === null || sample.rowsAt !== undefined) return;
    const shown = rows();
    if (shown.length < sample.expected) return;
    sample.rowsAt = performance.now();
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        sample.paintedAt = performance.now();
        performance.mark(paintedMark);
        sample.visibility = document.visibilityState;
        bench.samples.push(sample);
        bench.pending = null;
        // Rows the page replaced before they were painted (rendered twice).
        sample.replaced = !shown[0].isConnected;
        const list = rows()[0]?.parentElement;
        bench.markup ??= list ? JSON.stringify(treeOf(list)) : null;
        bench.listSize ??= list ? [Math.round(list.getBoundingClientRect().width), Math.round(list.getBoundingClientRect().height)] : null;
      };
      channel.port2.postMessage(null);
    });
  }).observe(document, { childList: true, subtree: true });
}

/// Waits until the page holds `count` samples.
export async function waitSamples(page, count, what) {
  await page
    .waitForFunction((n) => window.__paintBench?.samples.length >= n, count, { timeout: 60_000, polling: 20 })
    .catch(async (error) => {
      const seen = await page.evaluate(() => ({ ...window.__paintBench, markup: undefined, frames: undefined }));
      throw new Error(`${what}: ${error.message}; ${JSON.stringify(seen)}`);
    });
}

/// The page's samples: the spans in milliseconds, and the list's markup and size.
export async function samplesOf(page, count) {
  const bench = await page.evaluate(() => window.__paintBench);
  bench.samples = bench.samples.slice(0, count);
  // The long frames within each sample.
  const within = (sample, key) =>
    bench.frames.filter((f) => f.end > sample.answerAt && f.start < sample.paintedAt).reduce((sum, f) => sum + f[key], 0);
  return {
    scriptMs: bench.samples.map((s) => within(s, "scriptMs")),
    renderingMs: bench.samples.map((s) => within(s, "renderingMs")),
    rows: bench.samples.map((s) => s.expected),
    rowsMs: bench.samples.map((s) => s.rowsAt - s.answerAt),
    paintedMs: bench.samples.map((s) => s.paintedAt - s.answerAt),
    hidden: bench.samples.filter((s) => s.visibility !== "visible").length,
    markup: bench.markup,
    replaced: bench.samples.flatMap((s, i) => (s.replaced ? [i] : [])),
    listSize: bench.listSize,
  };
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
export const round = (x, digits = 2) => Number(x.toFixed(digits));

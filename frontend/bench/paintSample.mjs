// Timing a page from a command's answer in hand to the frame that paints the rows it
// brings, the same way in the app and in a minimal page: `instrumentPaint` is installed
// before every load (Playwright's init script); a sample starts when the page's parse of an
// answer from one of `answerPaths` brings rows to a page showing none, its rows are there
// when a mutation leaves that many elements matching `rowSelector`, and it ends after the
// next animation frame's rendering, when a message posted from its callback is taken.

export function instrumentPaint([answerPaths, rowSelector]) {
  const bench = (window.__paintBench = { samples: [], pending: null, markup: null });
  const rows = () => document.querySelectorAll(rowSelector);
  // The rows' shape as data (elements with their sorted attributes, and texts), to compare
  // two pages' rows without serialising them as HTML.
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
          if (bench.pending === null && Array.isArray(value) && value.length > 0 && rows().length === 0)
            bench.pending = { answerAt: performance.now(), expected: value.length };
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
        sample.visibility = document.visibilityState;
        sample.replaced = !shown[0].isConnected;
        bench.samples.push(sample);
        bench.pending = null;
        const list = rows()[0]?.parentElement;
        bench.markup ??= list ? JSON.stringify(treeOf(list)) : null;
      };
      channel.port2.postMessage(null);
    });
  }).observe(document, { childList: true, subtree: true });
}

/// Waits until the page holds `count` samples.
export async function waitSamples(page, count, what) {
  await page.waitForFunction((n) => window.__paintBench?.samples.length >= n, count, { timeout: 60_000, polling: 20 }).catch((error) => {
    throw new Error(`${what}: ${error.message}`);
  });
}

/// The page's first `count` samples: spans in milliseconds from the answer, and the rows'
/// markup.
export async function samplesOf(page, count) {
  const bench = await page.evaluate(() => window.__paintBench);
  const samples = bench.samples.slice(0, count);
  return {
    rows: samples.map((s) => s.expected),
    rowsMs: samples.map((s) => s.rowsAt - s.answerAt),
    paintedMs: samples.map((s) => s.paintedAt - s.answerAt),
    hidden: samples.filter((s) => s.visibility !== "visible").length,
    replaced: samples.flatMap((s, i) => (s.replaced ? [i] : [])),
    markup: bench.markup,
  };
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
export const round = (x, digits = 2) => Number(x.toFixed(digits));

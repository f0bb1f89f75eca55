// The page's test seams: what its own tests and measurements read of parts of the page
// that show no text for it. A test installs `window.__TAVO_TEST_SEAMS__` before the page
// starts (test/browser/appHarness.mjs does for every page it opens); a page that no test
// opened finds none and exposes nothing.

/// What a test reads of one open terminal pane.
export interface TerminalPaneProbe {
  termId(): string;
  /// The visible rows of the screen, right-trimmed.
  text(): string;
  /// Columns and rows.
  size(): [number, number];
  /// Output bytes drawn so far.
  drawnBytes(): number;
  /// Bytes written straight into the screen, settled once drawn.
  write(bytes: Uint8Array): Promise<void>;
}

export interface TestSeams {
  /// The open terminal panes, in the order they opened.
  terminals?: TerminalPaneProbe[];
}

declare global {
  interface Window {
    __TAVO_TEST_SEAMS__?: TestSeams;
  }
}

/// The seams a test installed; none in a page no test opened.
export function testSeams(): TestSeams | undefined {
  return window.__TAVO_TEST_SEAMS__;
}

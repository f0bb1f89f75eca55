// One terminal pane: an xterm.js screen fed by a TerminalPane. The pane measures itself,
// asks the section for a terminal of that size, then polls, resizes and sends keys.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useEffect, useRef, useState } from "preact/hooks";
import { commands } from "../../native/commands";
import { testSeams, type TerminalPaneProbe } from "../../native/testSeams";
import { useStore } from "../shared/context";
import { pasteNeedsConfirmation } from "./bytes";
import { panePixelWidth, TerminalPane, type PaneState } from "./pane";
import type { AttachOutcome } from "./session";

export interface PaneProps {
  hostId: string;
  targetId: string;
  split: boolean;
  hostConnected: boolean;
  /// Finds or opens the terminal for a pane of this size.
  open(cols: number, rows: number): Promise<AttachOutcome>;
  onOutcome(outcome: AttachOutcome): void;
  onState(state: PaneState): void;
}

const clock = {
  setTimeout: (fn: () => void, ms: number) => window.setTimeout(fn, ms),
  clearTimeout: (id: unknown) => window.clearTimeout(id as number),
};

function visibleText(term: Terminal): string {
  const buffer = term.buffer.active;
  const lines: string[] = [];
  for (let y = 0; y < term.rows; y++) lines.push(buffer.getLine(buffer.viewportY + y)?.translateToString(true) ?? "");
  return lines.join("\n");
}

export function XtermPane(props: PaneProps) {
  const store = useStore();
  const box = useRef<HTMLDivElement>(null);
  const paneRef = useRef<TerminalPane | null>(null);
  const propsRef = useRef(props);
  propsRef.current = props;
  const [paste, setPaste] = useState<string | null>(null);
  const termRef = useRef<Terminal | null>(null);

  useEffect(() => {
    const element = box.current!;
    const term = new Terminal({ fontFamily: "ui-monospace, 'DejaVu Sans Mono', monospace", fontSize: 14, scrollback: 2000 });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(element);
    termRef.current = term;
    const size = () => fit.proposeDimensions() ?? { cols: 80, rows: 24 };
    let gone = false;
    const probe: TerminalPaneProbe = {
      termId: () => paneRef.current?.state.termId ?? "",
      text: () => visibleText(term),
      size: () => [term.cols, term.rows],
      drawnBytes: () => paneRef.current?.drawnBytes ?? 0,
      write: (bytes) => new Promise((resolve) => term.write(bytes, resolve)),
    };
    const probes = testSeams()?.terminals;
    probes?.push(probe);

    const { hostId, targetId } = propsRef.current;
    const start = async () => {
      const { cols, rows } = size();
      term.resize(cols, rows);
      const outcome = await propsRef.current.open(cols, rows);
      if (gone) return;
      propsRef.current.onOutcome(outcome);
      if (outcome.kind !== "attached") return;
      const pane = new TerminalPane(
        outcome.terminal,
        {
          poll: (termNum) => commands.poll_remote_terminal_output({ hostId, termNum }),
          attach: (termId, c, r, knownOffset) =>
            commands.attach_remote_terminal({ hostId, targetId, termId, cols: c, rows: r, knownOffset }),
          resize: (termNum, c, r, pixelWidth, pixelHeight) =>
            commands.resize_remote_terminal({ hostId, termNum, cols: c, rows: r, pixelWidth, pixelHeight }),
          write: (termNum, text) => commands.write_remote_terminal({ hostId, termNum, dataBase64: null, text }),
          hostConnected: () => propsRef.current.hostConnected,
        },
        { reset: () => term.reset(), write: (bytes, done) => term.write(bytes, done) },
        clock,
        (state) => propsRef.current.onState(state),
        (error) => store.toastError(error),
      );
      pane.attachedAt(cols, rows);
      paneRef.current = pane;
      pane.start();
      propsRef.current.onState(pane.state);
    };
    void start();

    const typed = term.onData((text) => paneRef.current?.type(text));
    // A paste with a line break would run commands: it waits for the user's word.
    const onPaste = (event: ClipboardEvent) => {
      const text = event.clipboardData?.getData("text/plain") ?? "";
      if (!pasteNeedsConfirmation(text)) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      setPaste(text);
    };
    element.addEventListener("paste", onPaste, true);
    const observer = new ResizeObserver(() => {
      const dims = fit.proposeDimensions();
      if (!dims || !Number.isFinite(dims.cols) || !Number.isFinite(dims.rows)) return;
      if (dims.cols !== term.cols || dims.rows !== term.rows) term.resize(dims.cols, dims.rows);
      const rect = element.getBoundingClientRect();
      const area = element.closest(".terminal-panes")?.clientWidth ?? rect.width;
      paneRef.current?.resize(dims.cols, dims.rows, panePixelWidth(area, propsRef.current.split), Math.round(rect.height));
    });
    observer.observe(element);
    return () => {
      gone = true;
      observer.disconnect();
      element.removeEventListener("paste", onPaste, true);
      typed.dispose();
      paneRef.current?.stop();
      paneRef.current = null;
      if (probes?.includes(probe)) probes.splice(probes.indexOf(probe), 1);
      term.dispose();
      termRef.current = null;
    };
    // The pane lives for one host and target; the section remounts it for another.
  }, []);

  // The host dropped: polling stops; when it is back the terminal is attached again.
  const wasConnected = useRef(props.hostConnected);
  useEffect(() => {
    const pane = paneRef.current;
    if (props.hostConnected === wasConnected.current) return;
    wasConnected.current = props.hostConnected;
    if (!pane) return;
    if (!props.hostConnected) {
      pane.stop();
      return;
    }
    void pane.reattach().then((ok) => ok && wasConnected.current && pane.start());
  }, [props.hostConnected]);

  const confirmPaste = (send: boolean) => {
    if (send && paste !== null) termRef.current?.paste(paste);
    setPaste(null);
    termRef.current?.focus();
  };

  return (
    <div class="terminal-pane" data-testid="terminal-pane">
      <div class="terminal-screen" ref={box} />
      {paste !== null && (
        <div class="terminal-paste" role="alertdialog" data-testid="terminal-paste-confirm">
          <span>{store.t("terminal.pasteConfirm", { lines: paste.split(/\r\n|\r|\n/).length })}</span>
          <button type="button" data-testid="terminal-paste-send" onClick={() => confirmPaste(true)}>
            {store.t("terminal.pasteSend")}
          </button>
          <button type="button" onClick={() => confirmPaste(false)}>
            {store.t("terminal.pasteCancel")}
          </button>
        </div>
      )}
    </div>
  );
}

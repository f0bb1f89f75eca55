// The application's side of the boot guard: a hot user-interface bundle confirms that it
// started healthy, and a rendering crash before that confirmation reports the bundle as
// broken and reloads, so that the next boot can fall back to the built-in bundle.
import { Component, type ComponentChildren } from "preact";
import { invoke } from "./shell";

const CONFIRM_DELAY_MS = 150;

/// After the root has rendered: confirms a hot bundle once it has painted something.
export async function confirmHotUiHealthy(root: Element): Promise<void> {
  const version = window.__TAVO_ACTIVE_HOT_UI_VERSION__;
  if (version === undefined) return;
  await new Promise((resolve) => requestAnimationFrame(resolve));
  await new Promise((resolve) => setTimeout(resolve, CONFIRM_DELAY_MS));
  if (window.__TAVO_HOT_UI_FATAL__ || root.childElementCount === 0) return;
  window.__TAVO_HOT_UI_CONFIRMED__ = true;
  window.__TAVO_CLEAR_HOT_UI_WATCHDOG__?.();
  await invoke("confirm_hot_ui_healthy", { version }).catch(() => undefined);
}

interface BoundaryState {
  error: string | null;
  reloading: boolean;
}

/// The outermost error boundary.
export class BootErrorBoundary extends Component<{ children?: ComponentChildren }, BoundaryState> {
  state: BoundaryState = { error: null, reloading: false };

  componentDidCatch(error: unknown) {
    const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
    const version = window.__TAVO_ACTIVE_HOT_UI_VERSION__;
    if (version !== undefined && !window.__TAVO_HOT_UI_CONFIRMED__) {
      window.__TAVO_HOT_UI_FATAL__ = true;
      window.__TAVO_CLEAR_HOT_UI_WATCHDOG__?.();
      // Changing state is what marks the error as handled here; the page reloads anyway.
      this.setState({ reloading: true });
      void invoke("report_hot_ui_boot_failure", { version, reason: message || "render_crash" })
        .catch(() => undefined)
        .finally(() => location.reload());
      return;
    }
    this.setState({ error: message || String(error) });
  }

  render() {
    if (this.state.reloading) return null;
    if (this.state.error === null) return this.props.children;
    return (
      <main class="fatal" role="alert" data-testid="fatal-error">
        <h1>TaVo Remote</h1>
        <p>{this.state.error}</p>
        <button type="button" onClick={() => location.reload()}>
          Reload App
        </button>
      </main>
    );
  }
}

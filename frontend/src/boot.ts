// The boot script: asks the native side which bundle to run and falls back to the
// built-in one. This platform never offers a hot bundle, but a failed or missing answer
// must still end in the built-in application.
import { forwardPageErrors } from "./native/diagnostics";
import { pageDiagnostics } from "./native/pageDiagnostics";
import { invoke } from "./native/shell";
import { hotUiPlan, type HotUiBootDescriptor } from "./native/bootPlan";

declare global {
  interface Window {
    __TAVO_ACTIVE_HOT_UI_VERSION__?: string;
    __TAVO_HOT_UI_CONFIRMED__?: boolean;
    __TAVO_CLEAR_HOT_UI_WATCHDOG__?: () => void;
    __TAVO_HOT_UI_FATAL__?: boolean;
  }
}

const WATCHDOG_MS = 8000;

async function bootHotUi(): Promise<boolean> {
  let descriptor: HotUiBootDescriptor | null = null;
  try {
    descriptor = await invoke<HotUiBootDescriptor>("get_hot_ui_boot_descriptor");
  } catch {
    return false;
  }
  const plan = hotUiPlan(descriptor);
  if (!plan) return false;
  window.__TAVO_ACTIVE_HOT_UI_VERSION__ = plan.version;
  window.__TAVO_HOT_UI_CONFIRMED__ = false;
  for (const href of plan.styles) {
    const link = document.createElement("link");
    link.rel = "stylesheet";
    link.href = href;
    link.crossOrigin = "anonymous";
    link.dataset.tavoHotUi = plan.version;
    document.head.appendChild(link);
  }
  const watchdog = setTimeout(() => {
    if (window.__TAVO_HOT_UI_CONFIRMED__) return;
    invoke("report_hot_ui_boot_failure", { version: plan.version, reason: "watchdog_8s_timeout" })
      .catch(() => undefined)
      .finally(() => location.reload());
  }, WATCHDOG_MS);
  window.__TAVO_CLEAR_HOT_UI_WATCHDOG__ = () => clearTimeout(watchdog);
  try {
    await import(/* @vite-ignore */ plan.entry);
    return true;
  } catch (error) {
    clearTimeout(watchdog);
    document.querySelectorAll("link[data-tavo-hot-ui]").forEach((link) => link.remove());
    delete window.__TAVO_ACTIVE_HOT_UI_VERSION__;
    await invoke("report_hot_ui_boot_failure", { version: plan.version, reason: String(error) }).catch(
      () => undefined,
    );
    return false;
  }
}

// The page's uncaught errors reach the diagnostic log from the first moment on.
forwardPageErrors(window, pageDiagnostics);

void bootHotUi().then((booted) => {
  if (!booted) void import("./main");
});

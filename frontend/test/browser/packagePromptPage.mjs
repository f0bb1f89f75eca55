// The confirmation for packages the program was opened with, mounted alone on a plain
// page with a store of its own (for the component's Chromium test). The store holds the
// paths the window's start sequence took (`take_pending_package_paths`).
import { h, render } from "preact";
import { StoreContext } from "../../src/screens/shared/context";
import { AppStore, initialAppState } from "../../src/screens/shared/store";
import { PackageOpenedPrompt } from "../../src/screens/transfer/PackageOpenedPrompt";

export function mount(root, selection, pendingPackagePaths) {
  const store = new AppStore({
    ...initialAppState({ view: { view: "main" }, language: "en-US", theme: "light", isPhone: false }),
    selection,
    pendingPackagePaths,
  });
  render(h(StoreContext.Provider, { value: store }, h(PackageOpenedPrompt, {})), root);
  return store;
}

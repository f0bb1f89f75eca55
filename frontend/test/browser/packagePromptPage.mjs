// The confirmation for packages the program was opened with, mounted alone on a plain
// page with a store of its own (for the component's Chromium test).
import { h, render } from "preact";
import { StoreContext } from "../../src/screens/context";
import { AppStore } from "../../src/screens/store";
import { PackageOpenedPrompt } from "../../src/screens/transfer/PackageOpenedPrompt";

export function mount(root, selection) {
  const store = new AppStore(
    {
    view: "main",
    language: "en-US",
    theme: "light",
    isPhone: false,
    section: "devices",
    selection,
    hosts: [],
    hostStatus: null,
    framePort: null,
    toasts: [],
    },
    (fn, ms) => setTimeout(fn, ms),
  );
  render(h(StoreContext.Provider, { value: store }, h(PackageOpenedPrompt, {})), root);
  return store;
}

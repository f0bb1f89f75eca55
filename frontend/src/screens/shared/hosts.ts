// Re-reads the connected hosts into the store: through the main window's action, and
// directly when that action left the list as it was (a window without the refresh
// installed must still see hosts come and go).
import { commands } from "../../native/commands";
import type { AppStore } from "./store";
import { readConnectedHosts } from "./types";

export async function rereadHosts(store: AppStore): Promise<void> {
  const before = store.state.hosts;
  await store.actions.refreshHosts().catch(() => undefined);
  if (store.state.hosts !== before) return;
  try {
    const hosts = readConnectedHosts(await commands.list_connected_hosts());
    if (store.state.hosts === before) store.set({ hosts });
  } catch {
    // The next refresh tries again.
  }
}

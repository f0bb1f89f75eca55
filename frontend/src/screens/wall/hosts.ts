// Re-reads the connected hosts into the store: through the main window's action, and
// directly when no answer has filled the list yet (a section opened before the first
// refresh must not wait a whole period).
import { commands } from "../../native/commands";
import type { AppStore } from "../store";
import { readConnectedHosts } from "../types";

export async function rereadHosts(store: AppStore): Promise<void> {
  await store.actions.refreshHosts().catch(() => undefined);
  if (store.state.hosts.length > 0) return;
  try {
    const hosts = readConnectedHosts(await commands.list_connected_hosts());
    if (hosts.length > 0 && store.state.hosts.length === 0) store.set({ hosts });
  } catch {
    // The next refresh tries again.
  }
}

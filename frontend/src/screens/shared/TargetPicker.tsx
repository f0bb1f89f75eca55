// The connected hosts' targets to choose from; the choice is the main window's selection.
import { useCallback, useEffect } from "preact/hooks";
import { commands } from "../../native/commands";
import { useAppState } from "./context";
import type { AppStore } from "./store";
import { readConnectedHosts } from "./types";
import { selectedTarget } from "./targets";

/// Re-reads the connected hosts into the store (on mount and on request).
export function useHostRefresh(store: AppStore): () => Promise<void> {
  const refresh = useCallback(async () => {
    try {
      store.set({ hosts: readConnectedHosts(await commands.list_connected_hosts()) });
    } catch {
      // A failed refresh keeps the last list; the next one tries again.
    }
  }, [store]);
  useEffect(() => void refresh(), [refresh]);
  return refresh;
}

const SEP = "\n";

export function TargetPicker() {
  const [state, store] = useAppState();
  const refresh = useHostRefresh(store);
  const chosen = selectedTarget(state.hosts, state.selection);
  const options = state.hosts
    .filter((h) => h.connected)
    .flatMap((h) => h.targets.map((t) => ({ value: h.hostId + SEP + t.id, text: `${h.hostName} · ${t.name}` })));
  return (
    <div class="xfer-picker">
      <select
        data-testid="target-picker"
        value={chosen ? chosen.host.hostId + SEP + chosen.target.id : ""}
        onChange={(e) => {
          const [hostId, targetId] = (e.currentTarget as HTMLSelectElement).value.split(SEP);
          store.select(hostId || null, targetId || null);
        }}
      >
        <option value="">{store.t(options.length ? "transfer.pickTarget" : "transfer.noHosts")}</option>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.text}
          </option>
        ))}
      </select>
      <button type="button" data-testid="hosts-refresh" onClick={() => void refresh()}>
        {store.t("transfer.refresh")}
      </button>
    </div>
  );
}

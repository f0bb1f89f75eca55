// The host and target the transfer and apps screens work on.
import { chooseTarget, type ConnectedHost, type RemoteTarget } from "./types";
import type { Selection } from "./store";

export interface Chosen {
  host: ConnectedHost;
  target: RemoteTarget;
}

/// The selected host while it is connected, with the selected target (else its first live
/// one, else its first); null when nothing usable is selected.
export function selectedTarget(hosts: readonly ConnectedHost[], selection: Selection): Chosen | null {
  const host = hosts.find((h) => h.hostId === selection.hostId && h.connected);
  const target = host ? chooseTarget(host, selection.targetId) : null;
  return host && target ? { host, target } : null;
}

/// Where a package handed to us would go: the selected host, else the first connected one.
export function installDestination(hosts: readonly ConnectedHost[], selection: Selection): Chosen | null {
  const chosen = selectedTarget(hosts, selection);
  if (chosen) return chosen;
  const host = hosts.find((h) => h.connected);
  const target = host ? chooseTarget(host) : null;
  return host && target ? { host, target } : null;
}

// What the screens read out of the native answers they share: the connected hosts with
// their targets. Answers come from hosts over the network: only values of the expected
// type are taken, and texts stay texts.

export type Destination = "window" | "terminal" | "transfer" | "wall" | null;

export interface RemoteTarget {
  id: string;
  name: string;
  /// "running", "online", "starting", "stopping", ...
  status: string;
  width: number;
  height: number;
  /// The target's capabilities object as the host sent it (read where used).
  capabilities: Record<string, unknown>;
}

export interface ConnectedHost {
  hostId: string;
  hostName: string;
  hostPlatform: string;
  addr: string;
  connected: boolean;
  transportKind: string;
  rttMs: number;
  targets: RemoteTarget[];
}

type Obj = Record<string, unknown>;
export const asObject = (v: unknown): Obj => (v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
export const asText = (v: unknown, fallback = ""): string => (typeof v === "string" ? v : fallback);
export const asNumber = (v: unknown, fallback = 0): number => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
export const asArray = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

export function readTarget(value: unknown): RemoteTarget | null {
  const o = asObject(value);
  const id = asText(o.id);
  if (!id) return null;
  // The pixel size is written as [width, height]; an object form is read too.
  const size = Array.isArray(o.resolution) ? o.resolution : [asObject(o.resolution).width, asObject(o.resolution).height];
  return {
    id,
    name: asText(o.name, id),
    status: asText(o.status),
    width: asNumber(size[0]),
    height: asNumber(size[1]),
    capabilities: asObject(o.capabilities),
  };
}

/// The answer of `list_connected_hosts`; entries without a host id are left out.
export function readConnectedHosts(value: unknown): ConnectedHost[] {
  const hosts: ConnectedHost[] = [];
  for (const entry of asArray(value)) {
    const o = asObject(entry);
    const hostId = asText(o.host_id);
    if (!hostId) continue;
    hosts.push({
      hostId,
      hostName: asText(o.host_name, hostId),
      hostPlatform: asText(o.host_platform),
      addr: asText(o.addr),
      connected: o.connected === true,
      transportKind: asText(o.transport_kind),
      rttMs: asNumber(o.rtt_ms),
      targets: asArray(o.targets)
        .map(readTarget)
        .filter((t): t is RemoteTarget => t !== null),
    });
  }
  return hosts;
}

/// A target that shows a live picture: "running" or "online".
export const isLiveStatus = (status: string): boolean => status === "running" || status === "online";

/// The requested target, else the first live one, else the first.
export function chooseTarget(host: ConnectedHost, requested?: string | null): RemoteTarget | null {
  return (
    (requested ? host.targets.find((t) => t.id === requested) : undefined) ??
    host.targets.find((t) => isLiveStatus(t.status)) ??
    host.targets[0] ??
    null
  );
}

// What the screens read out of the native answers they share: the connected hosts with
// their targets. Answers come from hosts over the network: only values of the expected
// type are taken, and texts stay texts.
import { asArray, asNumber, asObject, asText, readRecord, readRecords, type FieldTable } from "../../native/values";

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

const TARGET = {
  id: ["text", "id"],
  name: (o) => asText(o.name, asText(o.id)),
  status: ["text", "status"],
  // The pixel size is written as [width, height]; an object form is read too.
  width: (o) => asNumber(Array.isArray(o.resolution) ? o.resolution[0] : asObject(o.resolution).width),
  height: (o) => asNumber(Array.isArray(o.resolution) ? o.resolution[1] : asObject(o.resolution).height),
  capabilities: (o) => asObject(o.capabilities),
} as const satisfies FieldTable;

/// A target of a host's list, or null without an id.
export function readTarget(value: unknown): RemoteTarget | null {
  const target = readRecord(value, TARGET);
  return target.id ? target : null;
}

const CONNECTED_HOST = {
  hostId: ["text", "host_id"],
  hostName: (o) => asText(o.host_name, asText(o.host_id)),
  hostPlatform: ["text", "host_platform"],
  addr: ["text", "addr"],
  connected: ["flag", "connected"],
  transportKind: ["text", "transport_kind"],
  rttMs: ["number", "rtt_ms"],
  targets: (o) =>
    asArray(o.targets)
      .map(readTarget)
      .filter((t): t is RemoteTarget => t !== null),
} as const satisfies FieldTable;

/// The answer of `list_connected_hosts`; entries without a host id are left out.
export const readConnectedHosts = (value: unknown): ConnectedHost[] => readRecords(value, CONNECTED_HOST, (host) => host.hostId !== "");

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

// What the devices section reads out of the LAN scan and the saved bookmarks. The texts
// come from other machines: only values of the expected type are taken.
import { asNumber, asObject, asText, readRecords, type FieldTable } from "../../native/values";

export interface LanHost {
  hostId: string;
  hostName: string;
  platform: string;
  /// The address to dial: the responder's IP address with the host's protocol port.
  addr: string;
  requiresPin: boolean;
  targetCount: number;
  runningCount: number;
}

export interface SavedBookmark {
  hostId: string;
  hostName: string;
  addr: string;
  hasPin: boolean;
}

/// "a.b.c.d:port" or "[v6]:port" without its port.
export function addressHost(addr: string): string {
  if (addr.startsWith("[")) {
    const end = addr.indexOf("]");
    return end > 0 ? addr.slice(0, end + 1) : addr;
  }
  const colon = addr.lastIndexOf(":");
  return colon > 0 && addr.indexOf(":") === colon ? addr.slice(0, colon) : addr;
}

const LAN_HOST = {
  hostId: ["text", "beacon.host_id"],
  hostName: (o) => asText(asObject(o.beacon).host_name) || asText(asObject(o.beacon).host_id),
  platform: ["text", "beacon.platform"],
  addr: (o) => `${addressHost(asText(o.addr))}:${asNumber(asObject(o.beacon).trp_port)}`,
  requiresPin: ["flag", "beacon.requires_pin"],
  targetCount: ["number", "beacon.target_count"],
  runningCount: ["number", "beacon.running_count"],
} as const satisfies FieldTable;

/// The answer of `scan_lan_hosts`: the reply's source address carries the responder's
/// port, so the protocol port of the beacon replaces it. Replies without a host id, a
/// source address or a port are left out.
export const readLanHosts = (value: unknown): LanHost[] =>
  readRecords(value, LAN_HOST, (host, o) => host.hostId !== "" && asText(o.addr) !== "" && asNumber(asObject(o.beacon).trp_port) > 0);

const BOOKMARK = {
  hostId: ["text", "host_id"],
  hostName: (o) => asText(o.host_name) || asText(o.host_id) || asText(o.addr),
  addr: ["text", "addr"],
  hasPin: ["flag", "has_pin"],
} as const satisfies FieldTable;

/// The answer of `list_saved_bookmarks`; entries without an address are left out.
export const readBookmarks = (value: unknown): SavedBookmark[] => readRecords(value, BOOKMARK, (bookmark) => bookmark.addr !== "");

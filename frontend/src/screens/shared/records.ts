// What the devices section reads out of the LAN scan and the saved bookmarks. The texts
// come from other machines: only values of the expected type are taken.
import { asArray, asNumber, asObject, asText } from "./types";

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

/// The answer of `scan_lan_hosts`: the reply's source address carries the responder's
/// port, so the protocol port of the beacon replaces it.
export function readLanHosts(value: unknown): LanHost[] {
  const hosts: LanHost[] = [];
  for (const entry of asArray(value)) {
    const o = asObject(entry);
    const beacon = asObject(o.beacon);
    const hostId = asText(beacon.host_id);
    const from = asText(o.addr);
    const port = asNumber(beacon.trp_port);
    if (!hostId || !from || port <= 0) continue;
    hosts.push({
      hostId,
      hostName: asText(beacon.host_name) || hostId,
      platform: asText(beacon.platform),
      addr: `${addressHost(from)}:${port}`,
      requiresPin: beacon.requires_pin === true,
      targetCount: asNumber(beacon.target_count),
      runningCount: asNumber(beacon.running_count),
    });
  }
  return hosts;
}

/// The answer of `list_saved_bookmarks`.
export function readBookmarks(value: unknown): SavedBookmark[] {
  const list: SavedBookmark[] = [];
  for (const entry of asArray(value)) {
    const o = asObject(entry);
    const addr = asText(o.addr);
    if (!addr) continue;
    const hostId = asText(o.host_id);
    list.push({ hostId, hostName: asText(o.host_name) || hostId || addr, addr, hasPin: o.has_pin === true });
  }
  return list;
}

// The rows of the account's devices: the account's directory first, then the private
// cloud's peers that are not in it, each with the texts its row shows. Built once per
// list and language, not per row and render: an account can hold a thousand devices.
import { mergeDevices, type MeshNode } from "../../native/cloud";
import { platformName } from "../shared/platformName";

/// The row texts, translated once for the whole list.
export interface AccountRowTexts {
  online: string;
  offline: string;
  needsPin: string;
  peer: string;
  thisDevice: string;
  /// What this program's own platform tag is shown as.
  app: string;
}

export interface AccountRow {
  node: MeshNode;
  /// This device itself: shown, never offered for a connection.
  self: boolean;
  /// Platform, presence, code required, private-cloud peer, this device; empty when not so.
  details: string[];
}

export function accountDeviceRows(account: MeshNode[], peers: MeshNode[], selfId: string, texts: AccountRowTexts): AccountRow[] {
  // Merged, a device that is not the account's is a peer.
  const own = new Set(account.map((n) => n.deviceId));
  return mergeDevices(account, peers).map((n) => {
    const self = n.deviceId === selfId;
    return {
      node: n,
      self,
      details: [
        n.osPlatform && platformName(n.osPlatform, texts.app),
        n.online ? texts.online : texts.offline,
        n.requiresPin ? texts.needsPin : "",
        own.has(n.deviceId) ? "" : texts.peer,
        self ? texts.thisDevice : "",
      ],
    };
  });
}

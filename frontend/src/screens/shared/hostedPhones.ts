// Hosted virtual phones of this account connect by themselves. Only devices of the
// account's own directory (not private-cloud peers), online, with a protocol port, that
// ask for no PIN, that are not this device and are neither connected, blocked (the user
// or the host refused) nor being connected. They are dialled with no PIN at all.
import type { MeshNode } from "../../native/cloud";

export const HOSTED_PHONE_KIND = "tavo_vm_instance";

export interface AutoConnectState {
  selfDeviceId: string;
  connected: ReadonlySet<string>;
  blocked: ReadonlySet<string>;
  inFlight: ReadonlySet<string>;
}

export function hostedPhonesToConnect(directory: MeshNode[], s: AutoConnectState): MeshNode[] {
  return directory.filter(
    (n) =>
      n.nodeKind === HOSTED_PHONE_KIND &&
      n.online &&
      n.trpPort > 0 &&
      !n.requiresPin &&
      n.deviceId !== s.selfDeviceId &&
      !s.connected.has(n.deviceId) &&
      !s.blocked.has(n.deviceId) &&
      !s.inFlight.has(n.deviceId),
  );
}

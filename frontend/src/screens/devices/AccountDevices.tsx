// The account's devices (its cloud directory) and the private cloud's peers, merged by
// device id with the account's first. Names come from the cloud and other devices and are
// shown as text. Connecting asks the native side to pick the way (LAN, punch or relay).
import { useState } from "preact/hooks";
import type { MeshNode } from "../../native/cloud";
import { useAppState, useSession } from "../context";
import { HostRow } from "./DevicesSection";

export function AccountDevices() {
  const [state, store] = useAppState();
  const session = useSession();
  const [pin, setPin] = useState("");
  const t = store.t.bind(store);
  const signedIn = state.account?.signedIn === true;
  if (!signedIn && !state.privateCloud?.enabled) return null;
  const peers = new Set(state.privateCloudPeers.map((n) => n.deviceId));
  const own = new Set(state.meshNodes.map((n) => n.deviceId));
  const devices = session?.account.devices() ?? [];
  const self = state.account?.deviceId ?? "";

  const connect = (node: MeshNode) => {
    const typed = pin.trim() || null;
    setPin("");
    void session?.account.connectDevice(node, typed, "window");
  };

  return (
    <div class="card" data-testid="account-devices">
      <header class="card-head">
        <h2>{t("devices.accountTitle")}</h2>
        <input
          type="password"
          data-testid="account-device-pin"
          value={pin}
          placeholder={t("devices.pinOptional")}
          autocomplete="off"
          onInput={(e) => setPin(e.currentTarget.value)}
        />
      </header>
      {devices.length === 0 && <p class="muted">{t("devices.accountEmpty")}</p>}
      <ul class="host-list">
        {devices.map((n) => (
          <HostRow
            key={n.deviceId}
            kind="account"
            hostId={n.deviceId}
            name={n.displayName}
            details={[
              n.osPlatform,
              n.online ? t("devices.online") : t("devices.offline"),
              n.requiresPin ? t("devices.needsPin") : "",
              peers.has(n.deviceId) && !own.has(n.deviceId) ? t("devices.peer") : "",
              n.deviceId === self ? t("devices.thisDevice") : "",
            ]}
            label={t("devices.connect")}
            onConnect={n.deviceId === self ? undefined : () => connect(n)}
          />
        ))}
      </ul>
    </div>
  );
}

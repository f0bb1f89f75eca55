// The account's devices (its cloud directory) and the private cloud's peers, merged by
// device id with the account's first. Names come from the cloud and other devices and are
// shown as text. Connecting asks the native side to pick the way (LAN, punch or relay).
//
// An account can hold a thousand devices: the rows are built when the lists or the
// language change, and drawn again only then, not on every change of the window's state
// or keystroke in the PIN field.
import { Component } from "preact";
import { useCallback, useMemo, useRef, useState } from "preact/hooks";
import type { MeshNode } from "../../native/cloud";
import { useAppState, useSession } from "../shared/context";
import { accountDeviceRows, type AccountRow } from "./accountRows";
import { HostRow } from "./HostRow";

export function AccountDevices() {
  const [state, store] = useAppState();
  const session = useSession();
  const [pin, setPin] = useState("");
  const typedPin = useRef(pin);
  typedPin.current = pin;
  const t = store.t.bind(store);
  const self = state.account?.deviceId ?? "";
  const rows = useMemo(
    () =>
      session
        ? accountDeviceRows(state.meshNodes, state.privateCloudPeers, self, {
            online: store.t("devices.online"),
            offline: store.t("devices.offline"),
            needsPin: store.t("devices.needsPin"),
            peer: store.t("devices.peer"),
            thisDevice: store.t("devices.thisDevice"),
            app: store.t("devices.platformApp"),
          })
        : [],
    [session, store, state.meshNodes, state.privateCloudPeers, self, state.language],
  );
  const connect = useCallback(
    (node: MeshNode) => {
      const typed = typedPin.current.trim() || null;
      setPin("");
      void session?.account.connectDevice(node, typed, "window");
    },
    [session],
  );
  const signedIn = state.account?.signedIn === true;
  if (!signedIn && !state.privateCloud?.enabled) return null;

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
      {rows.length === 0 && <p class="muted">{t("devices.accountEmpty")}</p>}
      <AccountRows rows={rows} label={t("devices.connect")} onConnect={connect} />
    </div>
  );
}

interface AccountRowsProps {
  rows: AccountRow[];
  label: string;
  onConnect(node: MeshNode): void;
}

/// The list, drawn again only when its rows, label or handler change.
class AccountRows extends Component<AccountRowsProps> {
  shouldComponentUpdate(next: AccountRowsProps): boolean {
    const p = this.props;
    return next.rows !== p.rows || next.label !== p.label || next.onConnect !== p.onConnect;
  }

  render({ rows, label, onConnect }: AccountRowsProps) {
    return (
      <ul class="host-list">
        {rows.map((r) => (
          <HostRow
            key={r.node.deviceId}
            kind="account"
            hostId={r.node.deviceId}
            name={r.node.displayName}
            details={r.details}
            label={label}
            onConnect={r.self ? undefined : () => onConnect(r.node)}
          />
        ))}
      </ul>
    );
  }
}

// One row of the devices section: a host found on the LAN, saved or of the account.

/// A host that can be dialled: found on the LAN or saved.
/// Without `onConnect` the row offers no connection (this device itself); with `onRemove`
/// it offers to remove the host (a saved one) under `removeLabel`.
export function HostRow(props: {
  kind: "lan" | "saved" | "account";
  hostId: string;
  name: string;
  details: string[];
  label: string;
  onConnect?: () => void;
  onRemove?: () => void;
  removeLabel?: string;
}) {
  return (
    <li data-testid={`${props.kind}-host`} data-host-id={props.hostId}>
      <span class="host-name">{props.name}</span>
      <span class="muted">{props.details.filter(Boolean).join(" · ")}</span>
      {props.onConnect && (
        <button type="button" data-testid={`${props.kind}-connect`} onClick={props.onConnect}>
          {props.label}
        </button>
      )}
      {props.onRemove && (
        <button type="button" data-testid={`${props.kind}-remove`} onClick={props.onRemove}>
          {props.removeLabel}
        </button>
      )}
    </li>
  );
}

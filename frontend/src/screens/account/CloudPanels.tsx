// Self-hosted relays and the private cloud in the settings. Keys are typed here and sent
// once; the lists come back saying only whether a key is stored. The native side checks
// every address (plain "ws://" only for this device itself) and its refusal is shown.
import { useState } from "preact/hooks";
import { useAppState } from "../shared/context";
import type { AccountFlow } from "../shared/accountFlow";
import { TextField } from "./TextField";

export function RelaysPanel({ account }: { account: AccountFlow }) {
  const [state, store] = useAppState();
  const t = store.t.bind(store);
  const [name, setName] = useState("");
  const [wsUrl, setWsUrl] = useState("");
  const [accessToken, setAccessToken] = useState("");
  const [pubkey, setPubkey] = useState("");
  const add = async (e: Event) => {
    e.preventDefault();
    const key = accessToken;
    setAccessToken("");
    if (await account.addRelay({ name, wsUrl, accessToken: key, serverPubkeyHex: pubkey })) {
      setName("");
      setWsUrl("");
      setPubkey("");
    }
  };
  return (
    <section class="settings-card" data-testid="relays-card">
      <h2>{t("relays.title")}</h2>
      {state.selfHostedRelays.length === 0 && <p class="settings-note">{t("relays.empty")}</p>}
      <ul class="host-list">
        {state.selfHostedRelays.map((r) => (
          <li key={r.id} data-testid="relay" data-relay-id={r.id}>
            <span class="host-name">{r.name}</span>
            <span class="muted">
              {r.wsUrl} · <span data-testid="relay-key">{r.hasKey ? t("relays.hasKey") : t("relays.noKey")}</span>
            </span>
            <button type="button" data-testid="relay-remove" onClick={() => void account.removeRelay(r.id)}>
              {t("relays.remove")}
            </button>
          </li>
        ))}
      </ul>
      <form class="settings-form" data-testid="relay-form" onSubmit={add}>
        <TextField label={t("relays.name")} testId="relay-name" value={name} onValue={setName} />
        <TextField label={t("relays.wsUrl")} testId="relay-url" value={wsUrl} onValue={setWsUrl} />
        <TextField label={t("relays.accessToken")} testId="relay-key-input" type="password" value={accessToken} onValue={setAccessToken} />
        <TextField label={t("relays.pubkey")} testId="relay-pubkey" value={pubkey} onValue={setPubkey} />
        <button type="submit" data-testid="relay-add" disabled={!wsUrl.trim()}>
          {t("relays.add")}
        </button>
      </form>
    </section>
  );
}

export function PrivateCloudPanel({ account }: { account: AccountFlow }) {
  const [state, store] = useAppState();
  const t = store.t.bind(store);
  const [nodeAddr, setNodeAddr] = useState("");
  const [accessKey, setAccessKey] = useState("");
  const [busy, setBusy] = useState(false);
  const config = state.privateCloud;
  const set = async (e: Event) => {
    e.preventDefault();
    const key = accessKey;
    setAccessKey("");
    setBusy(true);
    try {
      if (await account.setPrivateCloud(nodeAddr, key)) setNodeAddr("");
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="settings-card" data-testid="private-cloud-card">
      <h2>{t("private.title")}</h2>
      {config?.enabled ? (
        <>
          <p class="settings-note" data-testid="private-cloud-node">
            {t("private.node", { url: config.wsUrl })} · {config.hasKey ? t("relays.hasKey") : t("relays.noKey")}
          </p>
          <p class="settings-note" data-testid="private-cloud-code">
            {t("private.peerCode", { code: config.peerCode })}
          </p>
          <p class="settings-note" data-testid="private-cloud-peers">
            {t("private.peers", { count: state.privateCloudPeers.length })}
          </p>
          <ul class="host-list">
            {state.privateCloudPeers.map((p) => (
              <li key={p.deviceId} data-testid="private-cloud-peer">
                <span class="host-name">{p.displayName}</span>
                <span class="muted">{p.osPlatform}</span>
              </li>
            ))}
          </ul>
          <button type="button" data-testid="private-cloud-clear" onClick={() => void account.clearPrivateCloud()}>
            {t("private.clear")}
          </button>
        </>
      ) : (
        <p class="settings-note">{t("private.off")}</p>
      )}
      <form class="settings-form" data-testid="private-cloud-form" onSubmit={set}>
        <TextField label={t("private.nodeAddr")} testId="private-cloud-addr" value={nodeAddr} onValue={setNodeAddr} />
        <TextField label={t("private.accessKey")} testId="private-cloud-key" type="password" value={accessKey} onValue={setAccessKey} />
        <button type="submit" data-testid="private-cloud-set" disabled={busy || !nodeAddr.trim()}>
          {t("private.set")}
        </button>
      </form>
    </section>
  );
}

// Self-hosted relays and the private cloud in the settings. Keys are typed here and sent
// once; the lists come back saying only whether a key is stored. The native side checks
// every address (plain "ws://" only for this device itself) and its refusal is shown.
import { useState } from "preact/hooks";
import { useAppState } from "../context";
import type { AccountFlow } from "./accountFlow";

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
        <label>
          {t("relays.name")}
          <input data-testid="relay-name" value={name} autocomplete="off" onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <label>
          {t("relays.wsUrl")}
          <input data-testid="relay-url" value={wsUrl} autocomplete="off" onInput={(e) => setWsUrl(e.currentTarget.value)} />
        </label>
        <label>
          {t("relays.accessToken")}
          <input data-testid="relay-key-input" type="password" value={accessToken} autocomplete="off" onInput={(e) => setAccessToken(e.currentTarget.value)} />
        </label>
        <label>
          {t("relays.pubkey")}
          <input data-testid="relay-pubkey" value={pubkey} autocomplete="off" onInput={(e) => setPubkey(e.currentTarget.value)} />
        </label>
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
        <label>
          {t("private.nodeAddr")}
          <input data-testid="private-cloud-addr" value={nodeAddr} autocomplete="off" onInput={(e) => setNodeAddr(e.currentTarget.value)} />
        </label>
        <label>
          {t("private.accessKey")}
          <input data-testid="private-cloud-key" type="password" value={accessKey} autocomplete="off" onInput={(e) => setAccessKey(e.currentTarget.value)} />
        </label>
        <button type="submit" data-testid="private-cloud-set" disabled={busy || !nodeAddr.trim()}>
          {t("private.set")}
        </button>
      </form>
    </section>
  );
}

// Hosts on the LAN, saved hosts, connected hosts with their targets, and a connection by
// address with an optional PIN. Names come from other machines and are shown as text.
import { useState } from "preact/hooks";
import { AccountDevices } from "./AccountDevices";
import { HostRow } from "./HostRow";
import { useAppState, useSession } from "../shared/context";
import type { SavedBookmark } from "../shared/records";
import { platformName } from "../shared/platformName";
import { isLiveStatus } from "../shared/types";
import { TargetThumbnail, useThumbnails } from "../shared/Thumbnails";
import { thumbnailKey } from "../shared/thumbnailCapture";

export function DevicesSection() {
  const [state, store] = useAppState();
  const session = useSession();
  const [addr, setAddr] = useState("");
  const [pin, setPin] = useState("");
  /// The saved host whose removal waits for the user's yes.
  const [removing, setRemoving] = useState<SavedBookmark | null>(null);
  const t = store.t.bind(store);
  // Thumbnails of the connected targets while this section is shown in the main window.
  const pictures = useThumbnails(state.hosts, state.view.view === "main");

  const connect = (e: Event) => {
    e.preventDefault();
    const typedPin = pin;
    setPin("");
    void store.actions.connectByAddress(addr, typedPin.trim() || null);
  };

  return (
    <section class="section devices" data-testid="section-devices" aria-label={t("nav.devices")}>
      <form class="card connect-form" data-testid="connect-form" onSubmit={connect}>
        <h2>{t("devices.connectTitle")}</h2>
        <label>
          {t("devices.addrLabel")}
          <input
            data-testid="connect-addr"
            value={addr}
            placeholder={t("devices.addrPlaceholder")}
            autocomplete="off"
            onInput={(e) => setAddr(e.currentTarget.value)}
          />
        </label>
        <label>
          {t("devices.pinLabel")}
          <input
            type="password"
            data-testid="connect-pin"
            value={pin}
            autocomplete="off"
            onInput={(e) => setPin(e.currentTarget.value)}
          />
        </label>
        <button type="submit" data-testid="connect-submit" disabled={!addr.trim()}>
          {t("devices.connect")}
        </button>
        {state.connecting && (
          <p class="muted" role="status" data-testid="connecting">
            {t("devices.connecting", { addr: state.connecting })}
          </p>
        )}
      </form>

      <div class="card">
        <header class="card-head">
          <h2>{t("devices.lanTitle")}</h2>
          <button
            type="button"
            data-testid="lan-scan"
            disabled={state.lanScanning || !session}
            onClick={() => void session?.scheduler.runNow("lan")}
          >
            {t("devices.scan")}
          </button>
        </header>
        {state.lanScanning && (
          <div class="progress" role="status" data-testid="lan-progress">
            <progress aria-label={t("devices.scanning")} />
            <span>{t("devices.scanning")}</span>
          </div>
        )}
        {state.lan.length === 0 && state.lanScanned && !state.lanScanning && (
          <p class="muted" data-testid="lan-empty">
            {t("devices.lanEmpty")}
          </p>
        )}
        <ul class="host-list">
          {state.lan.map((h) => (
            <HostRow
              key={h.hostId}
              kind="lan"
              hostId={h.hostId}
              name={h.hostName}
              details={[h.addr, platformName(h.platform, t("devices.platformApp")), t("devices.targets", { running: h.runningCount, count: h.targetCount }), h.requiresPin ? t("devices.needsPin") : ""]}
              label={t("devices.connect")}
              onConnect={() => void store.actions.connectByAddress(h.addr, null)}
            />
          ))}
        </ul>
      </div>

      <AccountDevices />

      <div class="card">
        <h2>{t("devices.savedTitle")}</h2>
        {state.bookmarks.length === 0 && <p class="muted">{t("devices.savedEmpty")}</p>}
        <ul class="host-list">
          {state.bookmarks.map((b) => (
            <HostRow
              key={`${b.hostId}|${b.addr}`}
              kind="saved"
              hostId={b.hostId}
              name={b.hostName}
              details={[b.addr, b.hasPin ? t("devices.pinSaved") : ""]}
              label={t("devices.connect")}
              onConnect={() => void store.actions.connectByAddress(b.addr, null)}
              onRemove={() => setRemoving(b)}
              removeLabel={t("devices.remove")}
            />
          ))}
        </ul>
        {removing && (
          <div class="remove-ask" role="alertdialog" data-testid="saved-remove-ask">
            <p>{t("devices.removeAsk", { name: removing.hostName })}</p>
            <button
              type="button"
              class="danger"
              data-testid="saved-remove-yes"
              onClick={() => {
                const bookmark = removing;
                setRemoving(null);
                void session?.flow.removeBookmark(bookmark);
              }}
            >
              {t("devices.remove")}
            </button>
            <button type="button" data-testid="saved-remove-no" onClick={() => setRemoving(null)}>
              {t("devices.removeKeep")}
            </button>
          </div>
        )}
      </div>

      <div class="card">
        <h2>{t("devices.connectedTitle")}</h2>
        {state.reconnecting.map((hostId) => (
          <p key={hostId} class="muted" role="status" data-testid="reconnecting">
            {t("devices.reconnecting", { host: store.host(hostId)?.hostName ?? hostId })}
          </p>
        ))}
        {state.hosts.length === 0 && <p class="muted">{t("devices.connectedEmpty")}</p>}
        <ul class="host-list">
          {state.hosts.map((h) => (
            <li key={h.hostId} data-testid="connected-host" data-host-id={h.hostId}>
              <span class="host-name">{h.hostName}</span>
              <span class="muted">
                {h.addr} · {h.hostPlatform}
              </span>
              <button type="button" data-testid="host-disconnect" onClick={() => void session?.flow.disconnect(h.hostId)}>
                {t("devices.disconnect")}
              </button>
              <ul class="target-list">
                {h.targets.map((target) => (
                  <li key={target.id} data-testid="host-target" data-target-id={target.id}>
                    {isLiveStatus(target.status) && (
                      <span class="target-thumb">
                        <TargetThumbnail src={pictures.get(thumbnailKey(h.hostId, target.id))} label={target.name} />
                      </span>
                    )}
                    <span class={isLiveStatus(target.status) ? "dot live" : "dot"} />
                    <span>{target.name}</span>
                    <span class="muted">
                      {target.status}
                      {target.width > 0 && ` · ${target.width}×${target.height}`}
                    </span>
                    <button
                      type="button"
                      data-testid="target-open"
                      onClick={() => void store.actions.openHost(h.hostId, "window", target.id)}
                    >
                      {t("devices.open")}
                    </button>
                  </li>
                ))}
              </ul>
            </li>
          ))}
        </ul>
      </div>
    </section>
  );
}

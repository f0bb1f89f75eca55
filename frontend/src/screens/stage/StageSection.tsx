// One target live: the picture with its input, its status, and the controls around it
// (screen choice, quality, resolution, virtual displays, key chords, phone buttons).
import { useEffect, useRef, useState } from "preact/hooks";
import type { Input, StreamChoice } from "../../live/outbound";
import { commands } from "../../native/commands";
import { onNativeEvent } from "../../native/events";
import { useAppState } from "../shared/context";
import type { AppStore } from "../shared/store";
import { isLiveStatus, type ConnectedHost, type RemoteTarget } from "../shared/types";
import { rereadHosts } from "../shared/hosts";
import { LiveStage } from "./LiveStage";
import { StageControls } from "./StageControls";
import { INITIAL_STATUS, statusText, type StageStatus } from "../shared/stageStatus";
import "./stage.css";

function StatusLine({ store, status }: { store: AppStore; status: StageStatus }) {
  const phase = {
    connecting: "stage.connecting",
    waiting: "stage.waiting",
    live: "stage.live",
    stalled: "stage.stalled",
    still: "stage.still",
    held: "stage.held",
  }[status.phase];
  return (
    <div class="stage-status" data-testid="stage-status" data-phase={status.phase} data-reduced={status.reduced}>
      <span class={`stage-phase ${status.phase}`}>{store.t(phase)}</span>
      {status.reduced && status.phase !== "connecting" && status.phase !== "waiting" && (
        <span class="stage-reduced" data-testid="stage-reduced">
          {store.t("stage.reduced")}
        </span>
      )}
      {status.phase !== "connecting" && status.phase !== "held" && status.fps !== null && (
        <span data-testid="stage-fps">{store.t("stage.fps", { fps: status.fps })}</span>
      )}
      {status.rateKbps > 0 && status.phase !== "held" && <span>{store.t("stage.rate", { kbps: status.rateKbps })}</span>}
      {status.rttMs !== null && <span>{store.t("stage.rtt", { ms: status.rttMs })}</span>}
      {status.transport && <span class="stage-transport">{status.transport}</span>}
    </div>
  );
}

const HOST_GONE_EVENTS = ["remote-host-transport-dropped", "remote-host-manually-disconnected", "remote-host-kicked-by-peer"] as const;

export function StageSection() {
  const [state, store] = useAppState();
  const [choice, setChoice] = useState<StreamChoice>({ quality: "auto" });
  const [status, setStatus] = useState<StageStatus>(INITIAL_STATUS);
  const sendRef = useRef<((input: Input) => void) | null>(null);

  // A host that drops or ends the session takes its picture with it at once, before the
  // next refresh of the connected hosts says so.
  const [goneHost, setGoneHost] = useState<string | null>(null);
  useEffect(() => {
    const onGone = ({ hostId }: { hostId: string | null }) => {
      if (hostId) setGoneHost(hostId);
      void store.actions.refreshHosts().catch(() => undefined);
    };
    const stops = HOST_GONE_EVENTS.map((name) => onNativeEvent(name, onGone));
    return () => stops.forEach((stop) => void stop.then((s) => s(), () => undefined));
  }, [store]);
  useEffect(() => setGoneHost(null), [state.selection]);

  useEffect(() => {
    void rereadHosts(store);
    if (store.state.framePort === null) {
      commands
        .get_remote_frame_ws_port<unknown>()
        .then((port) => typeof port === "number" && store.state.framePort === null && store.set({ framePort: port }))
        .catch(() => undefined);
    }
  }, [store]);

  const { hostId, targetId } = state.selection;
  const host: ConnectedHost | undefined = store.host(hostId);
  const present = host !== undefined && host.connected && goneHost !== hostId;
  // Once the list itself no longer holds the host, it speaks for itself.
  useEffect(() => {
    if (goneHost && !store.host(goneHost)?.connected) setGoneHost(null);
  }, [state.hosts]);
  const target: RemoteTarget | undefined = present ? (host.targets.find((t) => t.id === targetId) ?? host.targets[0]) : undefined;
  const viewKey = present && target ? `${host.hostId}\u0000${target.id}` : "";
  useEffect(() => setStatus(INITIAL_STATUS), [viewKey]);

  let body: preact.JSX.Element;
  if (!hostId) {
    body = <p class="stage-message" data-testid="stage-empty">{store.t("stage.noSelection")}</p>;
  } else if (!present || !target) {
    // The host went away: the stage holds nothing of it any more.
    body = <p class="stage-message" data-testid="stage-gone">{store.t("stage.hostGone")}</p>;
  } else if (!isLiveStatus(target.status)) {
    body = (
      <p class="stage-message" data-testid="stage-not-live">
        {store.t("stage.targetNotLive", { status: statusText(store, target.status) })}
      </p>
    );
  } else {
    body = (
      <>
        <StatusLine store={store} status={status} />
        <LiveStage
          key={viewKey}
          store={store}
          host={host}
          target={target}
          choice={choice}
          onStatus={setStatus}
          onRereadHosts={() => void store.actions.refreshHosts().catch(() => undefined)}
          bindSend={(send) => (sendRef.current = send)}
        />
        <p class="stage-hint">{store.t("stage.keyboardHint")}</p>
      </>
    );
  }

  return (
    <section class="section stage" data-testid="section-stage" aria-label={store.t("nav.stage")}>
      {present && target && (
        <StageControls
          store={store}
          host={host}
          target={target}
          choice={choice}
          onChoice={setChoice}
          send={(input) => sendRef.current?.(input)}
        />
      )}
      {body}
    </section>
  );
}

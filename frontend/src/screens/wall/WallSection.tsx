// Live thumbnails of the connected targets; a click opens the target on the stage.
import { useEffect } from "preact/hooks";
import { useAppState } from "../shared/context";
import { statusText } from "../shared/stageStatus";
import { rereadHosts } from "../shared/hosts";
import { TargetThumbnail, useThumbnails } from "../shared/Thumbnails";
import { thumbnailKey } from "../shared/thumbnailCapture";
import "./wall.css";

export function WallSection() {
  const [state, store] = useAppState();
  useEffect(() => void rereadHosts(store), [store]);
  const pictures = useThumbnails(state.hosts);
  const tiles = state.hosts.flatMap((host) => (host.connected ? host.targets.map((target) => ({ host, target })) : []));
  return (
    <section class="section wall" data-testid="section-wall" aria-label={store.t("nav.wall")}>
      {tiles.length === 0 && <p class="wall-empty">{store.t("wall.empty")}</p>}
      <div class="wall-grid">
        {tiles.map(({ host, target }) => {
          const label = `${host.hostName} · ${target.name}`;
          return (
            <button
              type="button"
              class="wall-tile"
              key={thumbnailKey(host.hostId, target.id)}
              data-testid="wall-tile"
              data-host-id={host.hostId}
              data-target-id={target.id}
              onClick={() => void store.actions.openHost(host.hostId, "window", target.id)}
            >
              <TargetThumbnail src={pictures.get(thumbnailKey(host.hostId, target.id))} label={label} />
              <span class="wall-label">{label}</span>
              <span class="wall-status">{statusText(store, target.status)}</span>
            </button>
          );
        })}
      </div>
    </section>
  );
}

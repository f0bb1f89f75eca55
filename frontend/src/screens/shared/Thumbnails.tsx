// Live thumbnails for any section: `useThumbnails` runs the refresher while the component
// is shown, `TargetThumbnail` shows one picture (or a placeholder until the first).
import { useEffect, useMemo, useState } from "preact/hooks";
import { realClock } from "../../live/clock";
import { commands } from "../../native/commands";
import type { ConnectedHost } from "./types";
import { liveTargets, ThumbnailRefresher, thumbnailKey } from "./thumbnailCapture";
import "./thumbnail.css";

const capture = (hostId: string, targetId: string, maxWidth: number) =>
  commands.capture_target_thumbnail({ hostId, targetId, maxWidth });

/// The pictures of the live targets of `hosts`, refreshed while `enabled`; keyed by
/// `thumbnailKey(hostId, targetId)`.
export function useThumbnails(hosts: ConnectedHost[], enabled = true): ReadonlyMap<string, string> {
  const [pictures, setPictures] = useState<ReadonlyMap<string, string>>(new Map());
  const refresher = useMemo(() => new ThumbnailRefresher(realClock, capture, (p) => setPictures(new Map(p))), []);
  const targets = liveTargets(hosts);
  const targetsKey = targets.map((t) => thumbnailKey(t.hostId, t.targetId)).join("\n");
  useEffect(() => refresher.setTargets(targets), [refresher, targetsKey]);
  useEffect(() => {
    if (!enabled) return;
    refresher.start();
    return () => refresher.stop();
  }, [refresher, enabled]);
  return pictures;
}

export function TargetThumbnail({ src, label }: { src: string | undefined; label: string }) {
  return src ? (
    <img class="thumb-picture" src={src} alt={label} data-testid="thumbnail-picture" />
  ) : (
    <div class="thumb-picture thumb-empty" aria-label={label} />
  );
}

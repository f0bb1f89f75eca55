// Thumbnails of the connected targets: every 5,000 ms each target whose status is
// "running" or "online" is captured at 384 px wide. One capture per target is in flight
// at a time; a failed capture keeps the last picture. Started and stopped by whoever
// shows thumbnails (the wall, the devices section).
import { OneTimer, type Clock } from "../../live/clock";
import { isLiveStatus, type ConnectedHost } from "./types";

export const THUMBNAIL_PERIOD_MS = 5_000;
export const THUMBNAIL_WIDTH = 384;
const PNG_DATA_URL = "data:image/png;base64,";

export type ThumbnailTarget = { hostId: string; targetId: string };
export type Capture = (hostId: string, targetId: string, maxWidth: number) => Promise<unknown>;

export const thumbnailKey = (hostId: string, targetId: string): string => `${hostId}\u0000${targetId}`;

/// The targets worth a picture: live targets of connected hosts.
export function liveTargets(hosts: ConnectedHost[]): ThumbnailTarget[] {
  return hosts.flatMap((h) =>
    h.connected ? h.targets.filter((t) => isLiveStatus(t.status)).map((t) => ({ hostId: h.hostId, targetId: t.id })) : [],
  );
}

export class ThumbnailRefresher {
  private readonly pictures = new Map<string, string>();
  private readonly inFlight = new Set<string>();
  private readonly timer: OneTimer;
  private targets: ThumbnailTarget[] = [];
  private running = false;

  constructor(
    clock: Clock,
    private readonly capture: Capture,
    private readonly onChange: (pictures: ReadonlyMap<string, string>) => void,
  ) {
    this.timer = new OneTimer(clock);
  }

  /// The targets to capture; a new one is captured at once while running, and pictures of
  /// targets no longer listed go.
  setTargets(targets: ThumbnailTarget[]): void {
    const known = new Set(this.targets.map((t) => thumbnailKey(t.hostId, t.targetId)));
    this.targets = targets;
    if (this.running) for (const t of targets) if (!known.has(thumbnailKey(t.hostId, t.targetId))) void this.refresh(t);
    const keep = new Set(targets.map((t) => thumbnailKey(t.hostId, t.targetId)));
    let dropped = false;
    for (const key of [...this.pictures.keys()]) {
      if (!keep.has(key)) dropped = this.pictures.delete(key) || dropped;
    }
    if (dropped) this.onChange(this.pictures);
  }

  /// A first round at once, then one every period.
  start(): void {
    if (this.running) return;
    this.running = true;
    this.round();
  }

  stop(): void {
    this.running = false;
    this.timer.cancel();
  }

  picture(hostId: string, targetId: string): string | undefined {
    return this.pictures.get(thumbnailKey(hostId, targetId));
  }

  private round(): void {
    if (!this.running) return;
    for (const target of this.targets) void this.refresh(target);
    this.timer.set(THUMBNAIL_PERIOD_MS, () => this.round());
  }

  private async refresh({ hostId, targetId }: ThumbnailTarget): Promise<void> {
    const key = thumbnailKey(hostId, targetId);
    if (this.inFlight.has(key)) return;
    this.inFlight.add(key);
    try {
      const url = await this.capture(hostId, targetId, THUMBNAIL_WIDTH);
      // Only a PNG data address is shown: the picture element never loads anything else.
      const listed = this.targets.some((t) => t.hostId === hostId && t.targetId === targetId);
      if (this.running && listed && typeof url === "string" && url.startsWith(PNG_DATA_URL) && this.pictures.get(key) !== url) {
        this.pictures.set(key, url);
        this.onChange(this.pictures);
      }
    } catch {
      // Kept as it was; the next round tries again.
    } finally {
      this.inFlight.delete(key);
    }
  }
}

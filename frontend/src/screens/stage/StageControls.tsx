// The stage's controls. Every refusal from the host is shown as its mapped message.
import { useEffect, useState } from "preact/hooks";
import type { Input, StreamChoice } from "../../live/outbound";
import { commands } from "../../native/commands";
import type { AppStore } from "../shared/store";
import { asObject, readRecords, type FieldTable } from "../../native/values";
import { type ConnectedHost, type RemoteTarget } from "../shared/types";
import { rereadHosts } from "../shared/hosts";
import { KEY_CHORDS } from "./keys";
import { inputMode } from "./pointerInput";

const QUALITIES = ["auto", "p720", "p1080", "p2k", "p4k", "original"] as const;
const FRAME_RATES = [0, 30, 60, 90, 120] as const;
const BITRATES = [0, 2, 5, 10, 20, 40] as const;
const PHONE_BUTTONS = ["back", "home", "recents"] as const;
const VIRTUAL_DISPLAY = { width: 1920, height: 1080, refreshRate: 60 };

type Mode = { width: number; height: number };

type Props = {
  store: AppStore;
  host: ConnectedHost;
  target: RemoteTarget;
  choice: StreamChoice;
  onChoice: (choice: StreamChoice) => void;
  send: (input: Input) => void;
};

const MODE = { width: ["number", "width"], height: ["number", "height"] } as const satisfies FieldTable;

/// The display modes a target offers; sizes that are not positive are left out.
export const readModes = (answer: unknown): Mode[] => readRecords(asObject(answer).modes, MODE, (m) => m.width > 0 && m.height > 0);

export function StageControls({ store, host, target, choice, onChoice, send }: Props) {
  const [modes, setModes] = useState<Mode[] | null>(null);
  const [captureCursor, setCaptureCursor] = useState(false);
  const ids = { hostId: host.hostId, targetId: target.id };
  useEffect(() => setModes(null), [host.hostId, target.id]);

  const attempt = async (work: () => Promise<unknown>) => {
    try {
      await work();
    } catch (error) {
      store.toastError(error);
    }
  };

  const isVirtual = asObject(target.capabilities.desktop).is_virtual === true;
  const touch = inputMode(target) === "touch";
  const number = (value: string) => Number(value) || undefined;

  return (
    <div class="stage-controls" data-testid="stage-controls">
      {host.targets.length > 1 && (
        <label>
          {store.t("stage.display")}
          <select data-testid="stage-target" value={target.id} onChange={(e) => store.select(host.hostId, e.currentTarget.value)}>
            {host.targets.map((t) => (
              <option key={t.id} value={t.id}>
                {t.name}
              </option>
            ))}
          </select>
        </label>
      )}
      <label>
        {store.t("stage.quality")}
        <select data-testid="stage-quality" value={choice.quality} onChange={(e) => onChoice({ ...choice, quality: e.currentTarget.value })}>
          {QUALITIES.map((q) => (
            <option key={q} value={q}>
              {store.t(`stage.quality.${q}`)}
            </option>
          ))}
        </select>
      </label>
      <label>
        {store.t("stage.frameRate")}
        <select data-testid="stage-fps-choice" value={String(choice.fps ?? 0)} onChange={(e) => onChoice({ ...choice, fps: number(e.currentTarget.value) })}>
          {FRAME_RATES.map((f) => (
            <option key={f} value={String(f)}>
              {f ? String(f) : store.t("stage.automatic")}
            </option>
          ))}
        </select>
      </label>
      <label>
        {store.t("stage.bitrate")}
        <select
          data-testid="stage-bitrate"
          value={String(choice.bitrateMbps ?? 0)}
          onChange={(e) => onChoice({ ...choice, bitrateMbps: number(e.currentTarget.value) })}
        >
          {BITRATES.map((b) => (
            <option key={b} value={String(b)}>
              {b ? store.t("stage.mbps", { mbps: b }) : store.t("stage.automatic")}
            </option>
          ))}
        </select>
      </label>
      {modes === null ? (
        <button
          type="button"
          data-testid="stage-load-modes"
          onClick={() => attempt(async () => setModes(readModes(await commands.list_remote_display_modes(ids))))}
        >
          {store.t("stage.loadModes")}
        </button>
      ) : (
        <label>
          {store.t("stage.resolution")}
          <select
            data-testid="stage-resolution"
            value={`${target.width}x${target.height}`}
            onChange={(e) => {
              const [width, height] = e.currentTarget.value.split("x").map(Number);
              void attempt(async () => {
                await commands.set_remote_display_resolution({ ...ids, width, height });
                store.toastKey("stage.resolutionChanged", { width, height });
                await rereadHosts(store);
              });
            }}
          >
            {!modes.some((m) => m.width === target.width && m.height === target.height) && (
              <option value={`${target.width}x${target.height}`}>{`${target.width} × ${target.height}`}</option>
            )}
            {modes.map((m) => (
              <option key={`${m.width}x${m.height}`} value={`${m.width}x${m.height}`}>
                {`${m.width} × ${m.height}`}
              </option>
            ))}
          </select>
        </label>
      )}
      <button
        type="button"
        data-testid="stage-add-virtual-display"
        onClick={() =>
          attempt(async () => {
            await commands.create_remote_virtual_display({ hostId: host.hostId, ...VIRTUAL_DISPLAY, hiDpi: false, name: null });
            store.toastKey("stage.virtualDisplayAdded");
            await store.actions.refreshHosts();
          })
        }
      >
        {store.t("stage.addVirtualDisplay")}
      </button>
      {isVirtual && (
        <button
          type="button"
          data-testid="stage-remove-virtual-display"
          onClick={() =>
            attempt(async () => {
              await commands.remove_remote_virtual_display(ids);
              store.toastKey("stage.virtualDisplayRemoved");
              await store.actions.refreshHosts();
            })
          }
        >
          {store.t("stage.removeVirtualDisplay")}
        </button>
      )}
      <label class="stage-check">
        <input
          type="checkbox"
          data-testid="stage-cursor-capture"
          checked={captureCursor}
          onChange={(e) => {
            const on = e.currentTarget.checked;
            setCaptureCursor(on);
            void attempt(() => commands.set_remote_cursor_capture({ ...ids, captureCursor: on }));
          }}
        />
        {store.t("stage.cursorCapture")}
      </label>
      {touch ? (
        <span class="stage-nav">
          {PHONE_BUTTONS.map((button) => (
            <button type="button" key={button} data-testid={`stage-nav-${button}`} onClick={() => send({ kind: "nav", button })}>
              {store.t(`stage.nav.${button}`)}
            </button>
          ))}
        </span>
      ) : (
        <label>
          {store.t("stage.keys")}
          <select
            data-testid="stage-chord"
            value=""
            onChange={(e) => {
              const combo = e.currentTarget.value;
              e.currentTarget.value = "";
              if (!combo) return;
              void attempt(async () => {
                await commands.send_remote_key_combo({ ...ids, combo });
                store.toastKey("stage.chordSent", { chord: store.t(`stage.chord.${combo}`) });
              });
            }}
          >
            <option value="">…</option>
            {KEY_CHORDS.map((c) => (
              <option key={c} value={c}>
                {store.t(`stage.chord.${c}`)}
              </option>
            ))}
          </select>
        </label>
      )}
    </div>
  );
}

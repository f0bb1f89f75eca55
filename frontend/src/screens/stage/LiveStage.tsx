// The picture of one target and the user's input towards it. The live view runs while
// this component is shown and the page is not hidden for good; input is mapped here (the
// page's pointer, touches, wheel, keys and game controllers) and handed to the view.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Input, StreamChoice } from "../../live/outbound";
import { LiveView, type ViewStatus } from "../../live/view";
import { commands } from "../../native/commands";
import type { AppStore } from "../shared/store";
import type { ConnectedHost, RemoteTarget } from "../shared/types";
import { toRemote } from "./coords";
import { GamepadChanges } from "./gamepad";
import { KeyboardState, type LockState } from "./keys";
import { inputMode, PointerMapper, supportsGamepad, touchSlots, wheelInput, type PointerSample } from "./pointerInput";
import { KEPT_KEY_EVENT } from "../shared/pageKeys";
import { StatusFold, type StageStatus } from "../shared/stageStatus";

const GAMEPAD_POLL_MS = 16;

type Props = {
  store: AppStore;
  host: ConnectedHost;
  target: RemoteTarget;
  choice: StreamChoice;
  onStatus: (status: StageStatus) => void;
  onRereadHosts: () => void;
  /// Receives the function that sends input to the view (for the stage's buttons).
  bindSend: (send: ((input: Input) => void) | null) => void;
};

const locksOf = (e: KeyboardEvent): LockState => ({
  numLock: e.getModifierState("NumLock"),
  capsLock: e.getModifierState("CapsLock"),
  scrollLock: e.getModifierState("ScrollLock"),
});

function pointerType(type: string): PointerSample["type"] {
  return type === "touch" ? "touch" : type === "pen" ? "pen" : "mouse";
}

export function LiveStage({ store, host, target, choice, onStatus, onRereadHosts, bindSend }: Props) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const pictureRef = useRef<HTMLDivElement>(null);
  const viewRef = useRef<LiveView | null>(null);
  const transport = useRef(host.transportKind);
  transport.current = host.transportKind;
  const [hidden, setHidden] = useState(false);
  const mode = inputMode(target);
  const mapper = useRef(new PointerMapper(mode, touchSlots(target)));
  const keyboard = useRef(new KeyboardState());
  const callbacks = useRef({ onStatus, onRereadHosts });
  callbacks.current = { onStatus, onRereadHosts };

  const send = (input: Input) => viewRef.current?.send(input);

  /// Lets go of every key, button and finger (the page or the picture lost focus).
  const releaseAll = (askHost: boolean) => {
    // Modifiers the page took back were let go on the host already.
    const keys = keyboard.current.releaseAll();
    for (const input of [...keys, ...mapper.current.releaseAll()]) send(input);
    if ((keys.length > 0 || askHost) && viewRef.current) {
      commands.release_remote_modifiers({ hostId: host.hostId, targetId: target.id }).catch(() => undefined);
    }
  };

  // A new target gets fresh input state.
  useEffect(() => {
    mapper.current = new PointerMapper(mode, touchSlots(target));
    keyboard.current = new KeyboardState();
  }, [host.hostId, target.id, mode]);

  // "Hidden for good" is the page going away (or into the back-forward cache); a tab that
  // is only in the background keeps its view, which recovers on its own when shown.
  useEffect(() => {
    const onHide = () => setHidden(true);
    const onShow = () => setHidden(false);
    const onBlur = () => releaseAll(true);
    const onVisibility = () => document.visibilityState === "hidden" && releaseAll(true);
    addEventListener("pagehide", onHide);
    addEventListener("pageshow", onShow);
    addEventListener("blur", onBlur);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      removeEventListener("pagehide", onHide);
      removeEventListener("pageshow", onShow);
      removeEventListener("blur", onBlur);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [host.hostId, target.id]);

  const choiceKey = `${choice.quality}/${choice.fps ?? ""}/${choice.bitrateMbps ?? ""}`;
  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || hidden) return;
    // The target's own size until the first picture sets the real one.
    if (target.width > 0 && target.height > 0) {
      canvas.width = target.width;
      canvas.height = target.height;
    }
    const fold = new StatusFold();
    const view = new LiveView({
      streams: store.live,
      hostId: host.hostId,
      targetId: target.id,
      choice,
      canvas,
      connectionKind: () => transport.current,
      onStatus: (report: ViewStatus) => {
        callbacks.current.onStatus(fold.apply(report));
        if (report.clipboardToast) store.toastKey(report.clipboardToast);
      },
      onRereadHosts: () => callbacks.current.onRereadHosts(),
    });
    viewRef.current = view;
    bindSend(send);
    void view.start();
    return () => {
      releaseAll(false);
      bindSend(null);
      viewRef.current = null;
      view.stop();
      canvas.getContext("2d")?.clearRect(0, 0, canvas.width, canvas.height);
    };
  }, [host.hostId, target.id, choiceKey, hidden]);

  // Game controllers are polled only while one is connected and the target takes them.
  useEffect(() => {
    if (!supportsGamepad(target) || typeof navigator.getGamepads !== "function") return;
    const changes = new GamepadChanges();
    let timer: ReturnType<typeof setInterval> | null = null;
    const first = () => navigator.getGamepads().find((p) => p !== null && p.connected) ?? null;
    const poll = () => {
      const pad = first();
      const input = changes.next(pad);
      if (input) send(input);
      if (!pad && timer !== null) {
        clearInterval(timer);
        timer = null;
      }
    };
    const onConnected = () => {
      if (timer === null) timer = setInterval(poll, GAMEPAD_POLL_MS);
    };
    addEventListener("gamepadconnected", onConnected);
    addEventListener("gamepaddisconnected", poll);
    if (first()) onConnected();
    return () => {
      removeEventListener("gamepadconnected", onConnected);
      removeEventListener("gamepaddisconnected", poll);
      if (timer !== null) clearInterval(timer);
    };
  }, [host.hostId, target.id]);

  // The page kept a chord (the pause key): its modifiers are taken back from the host.
  useEffect(() => {
    const picture = pictureRef.current;
    const onKept = () => {
      for (const key of keyboard.current.keepChord()) send(key);
    };
    picture?.addEventListener(KEPT_KEY_EVENT, onKept);
    return () => picture?.removeEventListener(KEPT_KEY_EVENT, onKept);
  }, []);

  /// Pointer input goes out after the modifiers taken back are pressed again, so that
  /// Shift+click stays one.
  const sendPointer = (input: Input) => {
    for (const key of keyboard.current.flush()) send(key);
    send(input);
  };

  const place = (e: PointerEvent | WheelEvent) => {
    const canvas = canvasRef.current!;
    return toRemote(e.clientX, e.clientY, canvas.getBoundingClientRect(), canvas.width, canvas.height);
  };

  const onPointer = (phase: PointerSample["phase"]) => (e: PointerEvent) => {
    const at = place(e);
    if (phase === "down") {
      if (!at.inside) return;
      (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
      (e.currentTarget as HTMLElement).parentElement?.focus({ preventScroll: true });
    }
    // A mouse that only hovers outside the picture says nothing.
    if (phase === "move" && !at.inside && e.buttons === 0) return;
    e.preventDefault();
    const input = mapper.current.map({ id: e.pointerId, type: pointerType(e.pointerType), phase, x: at.x, y: at.y, buttons: e.buttons });
    if (input) sendPointer(input);
  };

  const onWheel = (e: WheelEvent) => {
    e.preventDefault();
    const input = wheelInput(e.deltaMode, e.deltaX, e.deltaY);
    if (input) sendPointer(input);
  };

  const onKey = (pressed: boolean) => (e: KeyboardEvent) => {
    const keys = keyboard.current;
    const wasHeld = keys.anyHeld;
    const inputs = pressed ? keys.down(e.code, e.repeat, locksOf(e)) : keys.up(e.code, locksOf(e));
    if (inputs.length > 0 || wasHeld || keys.anyHeld) e.preventDefault();
    for (const input of inputs) send(input);
  };

  // The wheel listener must be able to cancel scrolling: registered by hand, not passive.
  useEffect(() => {
    const canvas = canvasRef.current;
    canvas?.addEventListener("wheel", onWheel, { passive: false });
    return () => canvas?.removeEventListener("wheel", onWheel);
  });

  return (
    <div
      ref={pictureRef}
      class="stage-picture"
      tabIndex={0}
      data-testid="stage-picture"
      data-input-mode={mode}
      onKeyDown={onKey(true)}
      onKeyUp={onKey(false)}
      onBlur={() => releaseAll(false)}
    >
      <canvas
        ref={canvasRef}
        class="stage-canvas"
        data-testid="stage-canvas"
        onPointerDown={onPointer("down")}
        onPointerMove={onPointer("move")}
        onPointerUp={onPointer("up")}
        onPointerCancel={onPointer("cancel")}
        onContextMenu={(e) => e.preventDefault()}
      />
    </div>
  );
}

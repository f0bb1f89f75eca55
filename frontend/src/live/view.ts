// One live view: subscribes to a host's target, receives its packets over the loopback
// frame socket (or by polling while the socket is down), decodes and paints the picture,
// plays the sound and sends input back.
import { decodeAudio, PlaybackSchedule } from "./audio";
import { OneTimer, realClock, type Clock } from "./clock";
import { DecodeGate, FIRST_PICTURE_PATIENCE_MS, type Codec, type Fallback } from "./decodeGate";
import { framePrint, FreshPictures, PrintBuffers, rowPrint } from "./freshPictures";
import { advancesSequence, parseInbound, type Inbound } from "./inbound";
import { ImagePool, PaintChooser, PaintQueue, type Picture } from "./paintPath";
import { invoke as shellInvoke, type Invoke } from "./invoke";
import { authMessage, qualityArgs, routeInput, streamFps, type Input, type StreamChoice } from "./outbound";
import { probeDecoders, type Decoders } from "./probe";
import { LiveStreams } from "./streams";

export { LiveStreams, probeDecoders };
import {
  focusRecovery,
  KeyframeChain,
  MetaTracker,
  newStallState,
  PollingFallback,
  reconnectDelay,
  ReceiveStats,
  SilentUpgradeTimer,
  watchdogTick,
  type LiveMeta,
  type StallActions,
  type StallState,
} from "./timing";

/// A coded decoder given up on for raw pictures is tried again when the host keeps sending
/// coded video: first after this long, then after twice as long each time, up to the most.
const CODED_RETRY_FIRST_MS = 2000;
const CODED_RETRY_MOST_MS = 32000;
/// The patience for a retried decoder's first picture doubles with each retry, up to this.
const PATIENCE_MOST_MS = 24000;

export type ViewStatus = {
  /// A picture of this view has been painted (said at the first paint and with every tick).
  pictureShown?: boolean;
  /// New pictures painted in the last second (a picture the same as the one before is none).
  fps?: number;
  /// The bits of those new pictures' units, per second.
  rateKbps?: number;
  /// Since a new picture was last painted (since the view started, before the first).
  unchangedMs?: number;
  jitterMs?: number;
  waitingForPicture?: boolean;
  /// A picture was shown before and none is now while packets or input come.
  stalled?: boolean;
  meta?: LiveMeta;
  clipboardToast?: string;
};

export type ViewOptions = {
  /// What this view shares with the page's other live views.
  streams: LiveStreams;
  hostId: string;
  targetId: string;
  choice: StreamChoice;
  targetFps?: number;
  canvas: HTMLCanvasElement;
  autoClipboard?: boolean;
  /// The connection's kind ("direct_p2p", ...): silent upgrades stop once direct.
  connectionKind?: () => string;
  onStatus?: (status: ViewStatus) => void;
  onRereadHosts?: () => void;
};

export type ViewDeps = {
  invoke: Invoke;
  clock: Clock;
  openSocket: (url: string) => WebSocket;
  animationFrame: (fn: () => void) => void;
  decoders: () => Promise<Decoders>;
};

const defaultDeps = (): ViewDeps => ({
  invoke: shellInvoke,
  clock: realClock,
  openSocket: (url) => new WebSocket(url),
  animationFrame: (fn) => requestAnimationFrame(() => fn()),
  decoders: probeDecoders,
});

export class LiveView {
  private readonly deps: ViewDeps;
  private readonly clock: Clock;
  private running = false;
  private subscribed = false;
  private fps = 60;
  private decoders: Decoders = { h264: null, hevc: null };
  private codec: Codec = "raw";
  private lastSeq = 0;
  private lastShownSeq = -1;
  private fresh: FreshPictures;
  private readonly printBuffers = new PrintBuffers();
  /// The prints of painted pictures, compared in the order they were painted.
  private freshOrder: Promise<void> = Promise.resolve();
  private socket: WebSocket | null = null;
  private reconnects = 0;
  private readonly stats = new ReceiveStats();
  private stall: StallState;
  private readonly meta = new MetaTracker();
  private readonly gate = new DecodeGate();
  private decoder: VideoDecoder | null = null;
  private decoderCodec: Codec | null = null;
  private gateCodec: Codec | null = null;
  private readonly fedAt = new Map<number, { at: number; bytes: number }>();
  private readonly paints: PaintQueue;
  private readonly paintChooser = new PaintChooser();
  private readonly images = new ImagePool();
  private lastCopiedSeq = -1;
  // Raw pictures since the coded decoder was given up on (-1: not given up), when it may be
  // tried again, and the patience its next first picture gets.
  private rawSince = -1;
  private codedRetryMs = CODED_RETRY_FIRST_MS;
  private patienceMs = FIRST_PICTURE_PATIENCE_MS;
  private readonly chain: KeyframeChain;
  private readonly poller: PollingFallback;
  private readonly upgrade: SilentUpgradeTimer;
  private readonly reconnectTimer: OneTimer;
  private readonly pollStart: OneTimer;
  private readonly watchdog: OneTimer;
  private readonly metaTimer: OneTimer;
  private audio: AudioContext | null = null;
  private readonly playback = new PlaybackSchedule();
  private readonly onFocus = () => this.recoverFocus();

  constructor(
    private readonly options: ViewOptions,
    deps: Partial<ViewDeps> = {},
  ) {
    this.deps = { ...defaultDeps(), ...deps };
    this.clock = this.deps.clock;
    this.stall = newStallState(this.clock.now());
    this.fresh = new FreshPictures(this.clock.now());
    this.chain = new KeyframeChain(
      this.clock,
      () => this.paints.everPainted,
      () => this.requestKeyframe(),
      () => void this.subscribe(),
    );
    this.poller = new PollingFallback(
      this.clock,
      () => this.call("poll_remote_frame", { lastSeq: this.lastSeq >>> 0 }),
      (bytes) => this.receive(bytes),
    );
    this.upgrade = new SilentUpgradeTimer(
      this.clock,
      () => (this.options.connectionKind?.() ?? "") === "direct_p2p",
      () => this.call("try_silent_upgrade_connection", {}),
    );
    this.reconnectTimer = new OneTimer(this.clock);
    this.pollStart = new OneTimer(this.clock);
    this.watchdog = new OneTimer(this.clock);
    this.metaTimer = new OneTimer(this.clock);
    this.paints = new PaintQueue(this.clock, this.deps.animationFrame, (now, picture) => this.painted(now, picture));
  }

  get hostId(): string {
    return this.options.hostId;
  }

  async start(): Promise<void> {
    const { hostId } = this.options;
    const { subscribedHost } = this.options.streams;
    if (subscribedHost !== null && subscribedHost !== hostId) {
      void this.deps.invoke("unsubscribe_remote_stream", { hostId: subscribedHost }).catch(() => undefined);
    }
    this.running = true;
    this.lastSeq = 0;
    this.stall = newStallState(this.clock.now());
    this.fresh = new FreshPictures(this.clock.now());
    this.fps = streamFps(this.options.choice.fps, this.options.targetFps);
    this.decoders = await this.deps.decoders();
    if (!this.running) return;
    this.codec = this.decoders.hevc ? "hevc" : this.decoders.h264 ? "h264" : "raw";
    void this.subscribe().then((ok) => {
      if (!ok || !this.running) return;
      this.chain.start(280);
      this.fire("set_remote_stream_quality", qualityArgs(hostId, this.options.targetId, this.options.choice, this.fps));
    });
    void this.connect();
    this.pollStart.set(120, () => this.startPolling(0));
    this.watchdog.set(1000, () => this.tickWatchdog());
    this.metaTimer.set(850, () => void this.pollMeta());
    this.upgrade.start();
    addEventListener("focus", this.onFocus);
    document.addEventListener("visibilitychange", this.onFocus);
  }

  /// Leaving the view: the socket, the decoder, the timers and the subscription go.
  stop(): void {
    if (!this.running) return;
    this.running = false;
    removeEventListener("focus", this.onFocus);
    document.removeEventListener("visibilitychange", this.onFocus);
    for (const timer of [this.reconnectTimer, this.pollStart, this.watchdog, this.metaTimer]) timer.cancel();
    this.chain.stop();
    this.poller.stop();
    this.upgrade.stop();
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      this.unregister(socket);
      socket.close();
    }
    this.closeDecoder();
    this.paints.clear();
    void this.audio?.close();
    this.audio = null;
    if (this.options.streams.subscribedHost === this.options.hostId && this.subscribed) {
      this.options.streams.subscribedHost = null;
      this.fire("unsubscribe_remote_stream", {});
    }
    this.subscribed = false;
  }

  /// Input from the user: by socket when open, else by command.
  send(input: Input): void {
    if (!this.running) return;
    if (input.kind !== "ack" && input.kind !== "keyframe") this.stall.lastInputAt = this.clock.now();
    this.route(input);
  }

  private route(input: Input): void {
    const socket = this.options.streams.sockets.get(this.options.hostId);
    const open = socket?.readyState === WebSocket.OPEN;
    const route = routeInput(this.options.hostId, input, { open, buffered: open ? socket.bufferedAmount : 0 });
    if (route.by === "socket") socket?.send(route.bytes);
    else if (route.by === "command") void this.deps.invoke(route.name, route.args).catch(() => undefined);
  }

  private call(name: string, args: Record<string, unknown>): Promise<unknown> {
    return this.deps.invoke(name, { hostId: this.options.hostId, ...args });
  }

  /// Failures are ignored: the next tick or packet retries.
  private fire(name: string, args: Record<string, unknown>): void {
    this.call(name, args).catch(() => undefined);
  }

  private async subscribe(): Promise<boolean> {
    const { hostId, targetId } = this.options;
    const preferH264 = this.codec !== "raw" && this.decoders.h264 !== null;
    const preferHevc = this.codec === "hevc";
    try {
      await this.deps.invoke("subscribe_remote_stream", { hostId, targetId, maxFps: this.fps, preferH264, preferHevc });
    } catch {
      return false;
    }
    if (!this.running) return false;
    this.subscribed = true;
    this.options.streams.subscribedHost = hostId;
    return true;
  }

  private resubscribe(): void {
    void this.subscribe().then((ok) => {
      if (!ok) return;
      this.fire("set_remote_stream_quality", qualityArgs(this.options.hostId, this.options.targetId, this.options.choice, this.fps));
      this.requestKeyframe();
    });
  }

  private requestKeyframe(): void {
    this.stall.lastKeyframeAt = this.clock.now();
    this.route({ kind: "keyframe" });
  }

  // The frame socket.

  private async connect(): Promise<void> {
    this.reconnectTimer.cancel();
    let port: unknown;
    let ticket: unknown;
    try {
      ({ port, ticket } = ((await this.call("issue_remote_frame_ws_ticket", {})) ?? {}) as { port?: unknown; ticket?: unknown });
    } catch {
      // Treated as no ticket below.
    }
    if (!this.running) return;
    if (!port || typeof ticket !== "string" || !ticket) {
      this.scheduleReconnect();
      this.startPolling(0);
      return;
    }
    const socket = this.deps.openSocket(`ws://127.0.0.1:${port}/stream`);
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) return socket.close();
      socket.send(authMessage(ticket));
      this.options.streams.sockets.set(this.options.hostId, socket);
      this.reconnects = 0;
      this.chain.start(280);
      this.pollStart.cancel();
      this.poller.stop();
    };
    socket.onmessage = (message) => {
      if (this.socket === socket && message.data instanceof ArrayBuffer) this.receive(new Uint8Array(message.data));
    };
    socket.onerror = () => {
      this.unregister(socket);
      if (this.socket !== socket) return;
      this.socket = null;
      this.startPolling(8);
      this.scheduleReconnect();
    };
    socket.onclose = () => {
      this.unregister(socket);
      if (this.socket !== socket) return;
      this.socket = null;
      this.startPolling(16);
      this.scheduleReconnect();
    };
  }

  private unregister(socket: WebSocket): void {
    const { sockets } = this.options.streams;
    if (sockets.get(this.options.hostId) === socket) sockets.delete(this.options.hostId);
  }

  private scheduleReconnect(): void {
    if (!this.running || this.reconnectTimer.pending) return;
    this.reconnectTimer.set(reconnectDelay(this.reconnects++), () => void this.connect());
  }

  private startPolling(delayMs: number): void {
    if (this.running && this.socket?.readyState !== WebSocket.OPEN) this.poller.start(delayMs);
  }

  // Inbound packets.

  private receive(bytes: Uint8Array): void {
    if (!this.running) return;
    const now = this.clock.now();
    const { hostId } = this.options;
    const { traffic } = this.options.streams;
    traffic.set(hostId, (traffic.get(hostId) ?? 0) + bytes.length);
    this.stats.onMessage(bytes.length, now);
    if (bytes.length > 20) this.stall.lastVideoAt = now;
    const message = parseInbound(bytes, this.codec === "raw");
    switch (message.kind) {
      case "cursor":
        this.options.canvas.style.cursor = message.css;
        return;
      case "audio":
        return this.play(message);
      case "video":
        if (!this.subscribed) return;
        if (advancesSequence(message.seq, this.lastSeq)) this.lastSeq = message.seq;
        return this.decode(message, now);
      case "raw":
        if (!this.subscribed || message.seq === this.lastShownSeq) return;
        this.lastSeq = message.seq;
        return this.present(this.rawPainter(message, bytes.length), now);
    }
  }

  private rawPainter(frame: Extract<Inbound, { kind: "raw" }>, bytes: number): Picture {
    const canvas = this.options.canvas;
    const rowBytes = frame.width * 4;
    return {
      at: this.clock.now(),
      print: Promise.resolve(rowPrint(frame.rgba, 0, rowBytes, rowBytes, frame.height)),
      bytes,
      drop: () => undefined,
      draw: () => {
        this.fitCanvas(frame.width, frame.height);
        const pixels = new Uint8ClampedArray(frame.rgba.buffer as ArrayBuffer, frame.rgba.byteOffset, frame.rgba.length);
        canvas.getContext("2d")?.putImageData(new ImageData(pixels, frame.width, frame.height), 0, 0);
        this.lastShownSeq = frame.seq;
        this.acknowledgeDrawn(frame.seq);
      },
    };
  }

  // Coded video.

  private decode(message: Extract<Inbound, { kind: "video" }>, now: number): void {
    const codec: Codec = message.hevc ? "hevc" : "h264";
    const config = codec === "hevc" ? this.decoders.hevc : this.decoders.h264;
    if (this.codec === "raw" && !this.retryCoded(codec, config !== null, now)) return;
    if (!config) return this.fallBack({ fallback: codec === "hevc" ? "h264" : "raw" });
    if (this.decoderCodec !== codec) {
      // Error and output counts belong to one codec; a reopened decoder keeps them.
      if (this.gateCodec !== codec) {
        this.gate.restart();
        this.gate.setPatience(this.patienceMs);
      }
      this.gateCodec = codec;
      this.openDecoder(codec);
    }
    const verdict = this.gate.onMessage(message.seq, message.key, now);
    if (verdict.requestKeyframe) this.requestKeyframe();
    if (!verdict.decode || !this.decoder) return;
    this.fedAt.set(message.seq, { at: now, bytes: message.accessUnit.byteLength });
    if (this.fedAt.size > 64) this.fedAt.delete(this.fedAt.keys().next().value as number);
    try {
      this.decoder.decode(
        new EncodedVideoChunk({ type: message.key ? "key" : "delta", timestamp: message.seq, data: message.accessUnit }),
      );
    } catch {
      return this.fallBack(this.gate.onError(codec));
    }
    // Pictures fed and not yet out of the decoder: what the view is behind the stream.
    this.fallBack(this.gate.check(codec, this.decoder.decodeQueueSize, now, this.fedAt.size));
  }

  /// Coded video while showing raw pictures: the host has nothing else to send (or the
  /// decoder was given up on while it was only slow, as on a loaded machine). Dropping it
  /// would leave the canvas dark for good, so the decoder is tried again, with more patience,
  /// once the retry time since the fallback has passed; true when it is.
  private retryCoded(codec: Codec, decodable: boolean, now: number): boolean {
    if (!decodable || this.rawSince < 0 || now - this.rawSince < this.codedRetryMs) return false;
    this.codec = codec;
    this.rawSince = -1;
    this.codedRetryMs = Math.min(this.codedRetryMs * 2, CODED_RETRY_MOST_MS);
    this.patienceMs = Math.min(this.patienceMs * 2, PATIENCE_MOST_MS);
    this.gateCodec = null;
    void this.subscribe();
    return true;
  }

  private openDecoder(codec: Codec): void {
    this.closeDecoder();
    const config = codec === "hevc" ? this.decoders.hevc : this.decoders.h264;
    if (!config) return;
    const decoder: VideoDecoder = new VideoDecoder({
      output: (frame) => this.decoded(decoder, codec, frame),
      error: () => {
        if (this.decoder !== decoder) return;
        this.decoder = null;
        this.fallBack(this.gate.onError(codec));
      },
    });
    decoder.configure({ ...config, optimizeForLatency: true });
    this.decoder = decoder;
    this.decoderCodec = codec;
  }

  private closeDecoder(): void {
    const decoder = this.decoder;
    this.decoder = null;
    this.decoderCodec = null;
    this.fedAt.clear();
    this.lastCopiedSeq = -1;
    if (decoder && decoder.state !== "closed") decoder.close();
  }

  private decoded(decoder: VideoDecoder, codec: Codec, frame: VideoFrame): void {
    if (this.decoder !== decoder || !this.running) return frame.close();
    const now = this.clock.now();
    const seq = frame.timestamp;
    const fed = this.fedAt.get(seq);
    const decodeMs = now - (fed?.at ?? now);
    // Out in order: what was fed before it and is still listed will not come out.
    if (fed) {
      for (const earlier of this.fedAt.keys()) {
        this.fedAt.delete(earlier);
        if (earlier === seq) break;
      }
    }
    this.fallBack(this.gate.onOutput(codec, decodeMs, now));
    this.acknowledge(seq, decodeMs);
    const bytes = fed?.bytes ?? 0;
    // A copied picture's print is taken from its copy: no second copy of the frame.
    if (this.paintChooser.mode() === "copy" && this.copyOut(decoder, frame, seq, bytes)) return;
    // The frame is let go once its print is taken too.
    const print = framePrint(frame, this.printBuffers);
    const close = () => void print.finally(() => frame.close());
    this.present(
      {
        at: now,
        print,
        bytes,
        drop: close,
        draw: () => {
          const started = this.clock.now();
          this.fitCanvas(frame.displayWidth, frame.displayHeight);
          this.options.canvas.getContext("2d")?.drawImage(frame, 0, 0);
          close();
          this.lastShownSeq = seq;
          this.paintChooser.record("draw", this.clock.now() - started);
        },
      },
      now,
    );
  }

  /// Paints `frame` through an RGBA copy; false when it cannot (the frame is scaled for
  /// display, or two copies are still out), and the caller draws it.
  private copyOut(decoder: VideoDecoder, frame: VideoFrame, seq: number, bytes: number): boolean {
    const rect = frame.visibleRect;
    const [width, height] = [frame.displayWidth, frame.displayHeight];
    if (!rect || rect.width !== width || rect.height !== height) return false;
    // Copies in flight and pictures waiting to be painted.
    const image = this.images.take(width, height, 4);
    if (!image) return false;
    // The browser converts while copyTo runs; the promise only reports it.
    const started = this.clock.now();
    const copied = frame.copyTo(image.data, { format: "RGBA" });
    const copyMs = this.clock.now() - started;
    copied.then(
      () => {
        frame.close();
        // A stopped view, a decoder since replaced, or a newer picture already copied: this
        // one is not shown.
        const stale = this.lastCopiedSeq >= 0 && !advancesSequence(seq, this.lastCopiedSeq);
        if (!this.running || this.decoder !== decoder || stale) {
          return this.images.give(image);
        }
        this.lastCopiedSeq = seq;
        const rowBytes = width * 4;
        const rgba = new Uint8Array(image.data.buffer, image.data.byteOffset, image.data.byteLength);
        this.present(
          {
            at: this.clock.now(),
            print: Promise.resolve(rowPrint(rgba, 0, rowBytes, rowBytes, height)),
            bytes,
            drop: () => this.images.give(image),
            draw: () => {
              const putStarted = this.clock.now();
              this.fitCanvas(width, height);
              this.options.canvas.getContext("2d")?.putImageData(image, 0, 0);
              this.images.give(image);
              this.lastShownSeq = seq;
              this.paintChooser.record("copy", copyMs + this.clock.now() - putStarted);
            },
          },
          this.clock.now(),
        );
      },
      () => {
        frame.close();
        this.images.give(image);
        // A copy cut short by a decoder reset or the view stopping says nothing of the way.
        if (this.running && this.decoder === decoder) this.paintChooser.copyFailed();
      },
    );
    return true;
  }

  private fitCanvas(width: number, height: number): void {
    const canvas = this.options.canvas;
    if (canvas.width !== width || canvas.height !== height) [canvas.width, canvas.height] = [width, height];
  }

  private acknowledge(seq: number, decodeMs: number): void {
    const { hostId } = this.options;
    const ack: Input = { kind: "ack", seq, renderDelayMs: decodeMs, rxKbps: this.stats.rateKbps, jitterMs: this.stats.jitterMs };
    const { sockets, commandAcks } = this.options.streams;
    if (sockets.get(hostId)?.readyState === WebSocket.OPEN || commandAcks.due(hostId, this.clock.now())) this.route(ack);
  }

  /// A raw picture drawn: the frame socket sends the next one once it hears of it, so a page
  /// that draws slower than pictures come is never flooded. Only the socket hears it (the
  /// host itself takes acknowledgements of decoded pictures only).
  private acknowledgeDrawn(seq: number): void {
    const socket = this.options.streams.sockets.get(this.options.hostId);
    if (socket?.readyState !== WebSocket.OPEN) return;
    this.route({ kind: "ack", seq, renderDelayMs: 0, rxKbps: 0, jitterMs: 0 });
  }

  private fallBack(verdict: Fallback): void {
    if (verdict.fallback === "h264" && this.codec === "hevc") {
      this.codec = this.decoders.h264 ? "h264" : "raw";
      this.closeDecoder();
      void this.subscribe();
    } else if (verdict.fallback && this.codec !== "raw") {
      this.codec = "raw";
      this.rawSince = this.clock.now();
      this.closeDecoder();
      void this.subscribe();
    } else if (verdict.reset) {
      const codec = this.decoderCodec;
      this.closeDecoder();
      if (codec) this.openDecoder(codec);
      this.gate.reset();
    } else if (verdict.skip && !this.emptyDecoder()) {
      return this.fallBack({ reset: true, requestKeyframe: true });
    }
    if (verdict.requestKeyframe) this.requestKeyframe();
  }

  /// Lets go of the pictures the decoder holds, keeping the decoder (a new one is slow for
  /// its first picture); false when it cannot be reset.
  private emptyDecoder(): boolean {
    const decoder = this.decoder;
    const config = this.decoderCodec === "hevc" ? this.decoders.hevc : this.decoders.h264;
    if (!decoder || !config || decoder.state === "closed") return false;
    try {
      decoder.reset();
      decoder.configure({ ...config, optimizeForLatency: true });
    } catch {
      return false;
    }
    this.fedAt.clear();
    return true;
  }

  private present(picture: Picture, now: number): void {
    this.paints.push(picture, now);
  }

  private painted(now: number, picture: Picture): void {
    const first = this.stall.lastShownAt < 0;
    this.stall.lastShownAt = now;
    const print = picture.print ?? Promise.resolve(null);
    this.freshOrder = this.freshOrder.then(async () => void this.fresh.painted(await print, picture.bytes ?? 0, now));
    this.chain.stop();
    // The stage says so at once, not at the next tick (which may find the picture older
    // than a second and count it as no frame).
    if (first) this.options.onStatus?.({ pictureShown: true });
  }

  // Timers.

  private tickWatchdog(): void {
    if (!this.running) return;
    const now = this.clock.now();
    const actions = watchdogTick(this.stall, now);
    if (actions.idle) this.stats.idle();
    const second = this.fresh.tick(now);
    this.options.onStatus?.({
      pictureShown: this.stall.lastShownAt >= 0,
      fps: actions.idle ? 0 : second.pictures,
      rateKbps: actions.idle ? 0 : second.kbps,
      unchangedMs: second.unchangedMs,
      jitterMs: this.stats.jitterMs,
      waitingForPicture: actions.waitingForPicture ?? false,
      stalled: actions.stalled ?? false,
    });
    this.recover(actions);
    this.watchdog.set(1000, () => this.tickWatchdog());
  }

  private recoverFocus(): void {
    if (!this.running || document.visibilityState === "hidden") return;
    this.recover(focusRecovery(this.stall, this.clock.now(), this.socket?.readyState === WebSocket.OPEN));
  }

  private recover(actions: StallActions): void {
    if (actions.reconnect && !this.socket) void this.connect();
    if (actions.resubscribe) this.resubscribe();
    else if (actions.keyframe) this.requestKeyframe();
  }

  private async pollMeta(): Promise<void> {
    try {
      const meta = (await this.call("poll_remote_live_meta", { sinceClipboardSeq: this.meta.clipboardSeq })) as LiveMeta | null;
      if (meta && this.running) this.applyMeta(meta);
    } catch {
      // The next tick asks again.
    }
    if (this.running) this.metaTimer.set(850, () => void this.pollMeta());
  }

  private applyMeta(meta: LiveMeta): void {
    const actions = this.meta.apply(meta, this.options.autoClipboard ?? false);
    if (actions.silentUpgradeNicChanged) this.fire("try_silent_upgrade_connection", { nicChanged: true });
    if (actions.rereadHosts) this.options.onRereadHosts?.();
    if (typeof meta.cursor_css === "string") this.options.canvas.style.cursor = meta.cursor_visible === false ? "none" : meta.cursor_css;
    const status: ViewStatus = { meta };
    if (actions.clipboardText !== undefined) {
      void navigator.clipboard?.writeText(actions.clipboardText).catch(() => undefined);
      status.clipboardToast = "stage.autoClipSyncedToast";
    }
    this.options.onStatus?.(status);
  }

  // Sound.

  private play(packet: Extract<Inbound, { kind: "audio" }>): void {
    const channels = decodeAudio(packet.adpcm, packet.channels, packet.samples, packet.payload);
    if (!channels) return;
    this.audio ??= new AudioContext();
    const context = this.audio;
    const buffer = context.createBuffer(channels.length, packet.samples, packet.sampleRate);
    channels.forEach((samples, c) => buffer.getChannelData(c).set(Float32Array.from(samples, (s) => s / 32768)));
    const start = this.playback.place(context.currentTime, buffer.duration);
    if (start === null) return;
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(context.destination);
    source.onended = () => this.playback.ended();
    source.start(start);
  }
}

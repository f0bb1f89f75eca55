// The live view in Debian's chromium against a scripted frame socket (python3-websockets):
// the auth text comes first, inbound packets are drawn, and outbound input is byte exact.
//
//   node live_socket.mjs <chromium path>      prints "ok" or throws
import assert from "node:assert/strict";
import { scriptedStream, withLivePage } from "./liveHarness.mjs";

const executablePath = process.argv[2] ?? "/usr/bin/chromium";

// A 2x2 raw frame (sequence 1) and a cursor message.
const raw = Buffer.alloc(12 + 16);
raw.writeUInt32LE(2, 0);
raw.writeUInt32LE(2, 4);
raw.writeUInt32LE(1, 8);
for (let i = 0; i < 4; i++) raw.set([200, 100, 50, 255], 12 + 4 * i);
const cursor = Buffer.from([8, 2, 1, 0, 0, 0, 0]);

const { port, received, stop } = await scriptedStream([cursor, raw]);
try {
  await withLivePage(executablePath, async (page) => {
    const calls = await page.evaluate(async (port) => {
      const calls = [];
      const invoke = async (name, args) => {
        calls.push({ name, args });
        if (name === "issue_remote_frame_ws_ticket") return { port, ticket: "ticket-1" };
        return null;
      };
      const streams = new Live.LiveStreams();
      const view = new Live.LiveView(
        { streams, hostId: "h1", targetId: "t1", choice: { quality: "p1080" }, canvas: document.getElementById("stage") },
        { invoke, decoders: async () => ({ h264: null, hevc: null }) },
      );
      window.view = view;
      await view.start();
      const open = () => streams.sockets.get("h1")?.readyState === WebSocket.OPEN;
      while (!open() || document.getElementById("stage").width !== 2) await new Promise((r) => setTimeout(r, 10));
      view.send({ kind: "key", usage: 4, pressed: true, modifiers: 2, lockFlags: 0 });
      view.send({ kind: "pointer", relative: false, buttons: 1, x: 640, y: -3 });
      view.send({ kind: "text", text: "x".repeat(70000) });
      view.send({ kind: "nav", button: "home" });
      return calls.map((c) => ({ name: c.name, args: c.name === "send_remote_text" ? c.args.text.length : c.args }));
    }, port);

    const pixel = await page.evaluate(() => [...document.getElementById("stage").getContext("2d").getImageData(1, 1, 1, 1).data]);
    assert.deepEqual(pixel, [200, 100, 50, 255]);
    assert.equal(await page.evaluate(() => document.getElementById("stage").style.cursor), "text");

    for (let i = 0; i < 100 && received.length < 6; i++) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(received[0], { path: "/stream" });
    assert.deepEqual(received[1], { text: '{"op":"auth","ticket":"ticket-1"}' });
    // The first key-frame request may come before the input (280 ms after opening).
    const binaries = received.slice(2).map((m) => m.binary).filter((b) => b !== "1100000000010000");
    // The raw picture drawn is acknowledged first, so the socket may send the next one.
    assert.equal(binaries[0], "1101000000000000");
    assert.deepEqual(binaries.slice(1, 4), ["0204000102", "06" + "00" + "01" + "80020000" + "fdffffff", "0302"]);
    assert.ok(calls.some((c) => c.name === "send_remote_text" && c.args === 70000), JSON.stringify(calls));
    const subscribe = calls.find((c) => c.name === "subscribe_remote_stream");
    assert.deepEqual(subscribe.args, { hostId: "h1", targetId: "t1", maxFps: 60, preferH264: false, preferHevc: false });
    const quality = calls.find((c) => c.name === "set_remote_stream_quality");
    assert.deepEqual(quality.args, { hostId: "h1", targetId: "t1", preset: "balanced", maxFps: 60, dynamicFps: true, maxHeightPx: 1080 });
    await page.evaluate(() => window.view.stop());

    // The views of one page share one stream subscription: a view of another host gives up
    // the first host's; a view with streams of its own leaves it alone.
    const unsubscribed = await page.evaluate(async () => {
      const calls = [];
      const deps = { invoke: async (name, args) => void calls.push({ name, args }), decoders: async () => ({ h264: null, hevc: null }) };
      const canvas = document.getElementById("stage");
      const view = (streams, hostId) => new Live.LiveView({ streams, hostId, targetId: "t", choice: { quality: "auto" }, canvas }, deps);
      const page = new Live.LiveStreams();
      const views = [view(page, "a")];
      await views[0].start();
      while (page.subscribedHost !== "a") await new Promise((r) => setTimeout(r, 10));
      views.push(view(page, "b"), view(new Live.LiveStreams(), "c"));
      for (const v of views.slice(1)) await v.start();
      const found = calls.filter((c) => c.name === "unsubscribe_remote_stream").map((c) => c.args);
      for (const v of views) v.stop();
      return found;
    });
    assert.deepEqual(unsubscribed, [{ hostId: "a" }]);
  });
  console.log("ok");
} finally {
  stop();
}

#!/usr/bin/env python3
"""Headless Chromium as the front-end of the loopback frame socket.

browser_peer.py CHROMIUM FRAME_PORT TICKET COUNT
Serves a small page on 127.0.0.1 (so its origin is a local one), opens it in headless
Chromium, and prints what the page reports: the page authenticates with its ticket,
decodes COUNT H.264 units with WebCodecs, acknowledges each one and posts
{"decoded": [[w, h], ...], "errors": [...], "supported": bool}. Bounded: 60 s at most.
"""
import http.server
import json
import shutil
import subprocess
import sys
import tempfile
import threading

PAGE = """<!doctype html><meta charset=utf-8><title>frame socket</title><script>
const PORT = %(port)d, TICKET = %(ticket)s, COUNT = %(count)d;
const decoded = [], errors = [];
let reported = false;
function report(extra) {
  if (reported) return; reported = true;
  fetch('/result', {method: 'POST', body: JSON.stringify(Object.assign({decoded, errors}, extra || {}))});
}
async function run() {
  const config = {codec: 'avc1.42E01E', optimizeForLatency: true};
  const support = await VideoDecoder.isConfigSupported(config).catch(e => ({supported: false}));
  if (!support.supported) { report({supported: false}); return; }
  const dec = new VideoDecoder({
    output: f => { decoded.push([f.displayWidth, f.displayHeight]); f.close(); if (decoded.length >= COUNT) report({supported: true}); },
    error: e => { errors.push(String(e)); report({supported: true}); },
  });
  dec.configure(config);
  const ws = new WebSocket('ws://127.0.0.1:' + PORT + '/stream');
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => ws.send(JSON.stringify({op: 'auth', ticket: TICKET}));
  ws.onclose = () => { errors.push('socket closed'); report({supported: true}); };
  ws.onmessage = ev => {
    const b = ev.data, d = new DataView(b);
    if (b.byteLength < 20 || new TextDecoder().decode(new Uint8Array(b, 0, 4)) !== 'H264') return;
    const seq = d.getUint32(12, true), key = (d.getUint32(16, true) & 1) === 1;
    dec.decode(new EncodedVideoChunk({type: key ? 'key' : 'delta', timestamp: seq * 33333, data: new Uint8Array(b, 20)}));
    const ack = new DataView(new ArrayBuffer(8));
    ack.setUint8(0, 0x11); ack.setUint32(1, seq, true); ack.setUint8(5, 0); ack.setUint16(6, 2, true);
    ws.send(ack.buffer);
  };
}
run().catch(e => { errors.push(String(e)); report({}); });
</script>"""


def main():
    chromium, port, ticket, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    result = {}
    done = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            body = (PAGE % {"port": port, "ticket": json.dumps(ticket), "count": count}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            result.update(json.loads(self.rfile.read(n) or b"{}"))
            self.send_response(204)
            self.end_headers()
            done.set()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    profile = tempfile.mkdtemp(prefix="tavo-chromium-")
    args = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
            "--user-data-dir=" + profile, f"http://127.0.0.1:{server.server_address[1]}/"]
    browser = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        done.wait(60)
    finally:
        browser.kill()
        browser.wait(10)
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)
    print(json.dumps(result if done.is_set() else {"timeout": True}), flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A scripted HTTP(S) peer for the cloud client's tests (Python's own HTTP server and ssl).

Prints its port, then serves until killed. Every TLS handshake and every request is one
JSON line in --log: {"event": "handshake", "conn": N}, {"event": "tls_failed", ...},
{"event": "request", "conn": N, "method", "target", "headers": [[name, value]...], "body"}.

Routes:
  /v1/echo                 200, JSON of the request as received
  /v1/status/<code>?body=  <code> with the raw text of `body`
  /v1/size/<n>?status=     <status> (200) with n bytes
  /v1/redirect?to=&code=   <code> (302) with Location `to`
"""
import argparse
import json
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, handler, ctx, log):
        super().__init__(("127.0.0.1", 0), handler)
        self.ctx = ctx
        self.log = log
        self.lock = threading.Lock()
        self.conns = 0
        self.local = threading.local()  # each connection has a thread of its own

    def record(self, **fields):
        with self.lock:
            self.log.write(json.dumps(fields) + "\n")
            self.log.flush()

    def finish_request(self, request, client_address):
        with self.lock:
            self.conns += 1
            conn = self.conns
        if self.ctx is not None:
            try:
                request = self.ctx.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.record(event="tls_failed", conn=conn, error=str(e))
                return
            self.record(event="handshake", conn=conn)
        self.local.conn = conn
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            try:
                request.close()
            except OSError:
                pass


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", ctype="text/plain", location=None):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        if location is not None:
            self.send_header("Location", location)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        self.server.record(event="request", conn=self.server.local.conn, method=self.command,
                           target=self.path, headers=[[k, v] for k, v in self.headers.items()],
                           body=body.decode("latin-1"))
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        parts = url.path.split("/")
        if url.path == "/v1/echo":
            echo = {"method": self.command, "target": self.path,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body": body.decode("latin-1")}
            self.reply(200, json.dumps(echo).encode(), "application/json")
        elif url.path.startswith("/v1/status/"):
            self.reply(int(parts[3]), query.get("body", "").encode())
        elif url.path.startswith("/v1/size/"):
            self.reply(int(query.get("status", "200")), b"a" * int(parts[3]))
        elif url.path == "/v1/redirect":
            self.reply(int(query.get("code", "302")), location=query["to"])
        else:
            self.reply(404, b"no such route")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        ctx.set_alpn_protocols(["http/1.1"])
    with open(args.log, "a", encoding="utf-8") as log:
        server = Server(Handler, ctx, log)
        print(server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A cloud API stand-in for the network-profile fetch: Python's own HTTP server (and TLS).

Usage: profile_server.py [--cert C --key K]. Prints the port it listens on (127.0.0.1),
then serves until killed. The first path segment picks the answer; the rest of the path
must be exactly /v1/public/network-profile and the Accept header application/json,
else 404 or 406:
  /ok       200 with a profile (revision 3, lan_default_fps 42)
  /busy     503
  /garbage  200 with a body that is not JSON
  /slow     sleeps 3 s, then 200
"""
import argparse
import http.server
import ssl
import sys
import time

PROFILE = b'{"revision":3,"profile_label":"cloud","lan_default_fps":42,"unknown_key":{"x":[1]}}'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", content_type="application/json"):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        mode, _, rest = self.path.lstrip("/").partition("/")
        if "/" + rest != "/v1/public/network-profile":
            return self.reply(404, b"not found: " + self.path.encode())
        if self.headers.get("Accept") != "application/json":
            return self.reply(406)
        if mode == "ok":
            return self.reply(200, PROFILE)
        if mode == "busy":
            return self.reply(503, b"later")
        if mode == "garbage":
            return self.reply(200, b"<html>hello</html>", "text/html")
        if mode == "slow":
            time.sleep(3)
            return self.reply(200, PROFILE)
        return self.reply(404)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

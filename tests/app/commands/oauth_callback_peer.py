"""A program on the host waiting for its OAuth callback, as Python's http.server serves
one: prints its port, then one JSON line per request it reads (the request line and the
Host header as received). "/silent..." is answered only after 3 s; anything else at once, in one write."""
import http.server
import json
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        print(json.dumps({"line": self.requestline, "host": self.headers.get("Host"),
                          "agent": self.headers.get("User-Agent")}), flush=True)
        if self.path.startswith("/silent"):
            time.sleep(3)
        body = b"signed in: " + self.path.encode("ascii") + b" \xff"
        # One write: the bridge passes on what came first.
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n%s" % (len(body), body))
        self.close_connection = True

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
deadline = time.monotonic() + 120
server.timeout = 1
while time.monotonic() < deadline:
    server.handle_request()

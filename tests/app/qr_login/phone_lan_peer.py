#!/usr/bin/env python3
"""A stand-in for a desktop's LAN sign-in listener.

One listener on 127.0.0.1 per argument; the argument says how that listener answers:
  200      "HTTP/1.1 200 OK"           204    "HTTP/1.1 204 No Content"
  400      "HTTP/1.1 400 Bad Request"  bare   "HTTP/1.1 200" (no reason phrase)
  close    closes without a byte       hold   keeps the connection open, silent
Prints the ports on one line, then for every request it received:
  "<listener index> <request bytes as hex>"
and, for a request whose first line is "POST /sentinel HTTP/1.1", only answers 204.
Ends after 120 s (the test kills it sooner).
"""
import socket
import sys
import threading
import time

REPLIES = {
    "200": b"HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}",
    "204": b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
    "400": b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
    "bare": b"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
}
lock = threading.Lock()


def read_request(conn):
    conn.settimeout(10)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return data
        data += chunk
        if len(data) > 1 << 20:
            return data
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def serve(index, listener, mode):
    while True:
        conn, _ = listener.accept()
        try:
            request = read_request(conn)
            with lock:
                print(index, request.hex(), flush=True)
            if request.startswith(b"POST /sentinel "):
                conn.sendall(REPLIES["204"])
            elif mode in REPLIES:
                conn.sendall(REPLIES[mode])
            elif mode == "hold":
                time.sleep(30)
        except OSError:
            pass
        finally:
            conn.close()


def main():
    listeners = []
    for index, mode in enumerate(sys.argv[1:]):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        listeners.append(s)
        threading.Thread(target=serve, args=(index, s, mode), daemon=True).start()
    print(" ".join(str(s.getsockname()[1]) for s in listeners), flush=True)
    time.sleep(120)


if __name__ == "__main__":
    main()

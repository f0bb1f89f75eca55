#!/usr/bin/env python3
# A TLS echo server over Python's ssl module: accepts one client on an ephemeral loopback
# port (printed as "PORT n"), sends back every byte it reads, and after the client's close
# notification sends its own and prints "ECHOED n".
# Usage: tls_echo_peer.py CERT KEY TLSv1_2|TLSv1_3
import socket
import ssl
import sys

BOUND = 30  # seconds any wait may take


def main():
    cert, key, version = sys.argv[1:4]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.minimum_version = ctx.maximum_version = getattr(ssl.TLSVersion, version)
    with socket.create_server(("127.0.0.1", 0)) as server:
        server.settimeout(BOUND)
        print("PORT", server.getsockname()[1], flush=True)
        conn, _ = server.accept()
        conn.settimeout(BOUND)
        tls = ctx.wrap_socket(conn, server_side=True)
        echoed = 0
        while True:
            data = tls.recv(65536)
            if not data:
                break
            tls.sendall(data)
            echoed += len(data)
        tls.unwrap()
        print("ECHOED", echoed, flush=True)


if __name__ == "__main__":
    main()

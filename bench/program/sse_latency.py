#!/usr/bin/env python3
"""Latency of server-sent events through a proxy: an origin on loopback sends
six events half a second apart (text/event-stream, chunked); a client reads
them through the proxy and notes when each one arrives. Prints the largest
delay between an event's sending and its arrival, in milliseconds.
    sse_latency.py <proxy port> [origin port] [URL the client asks for]"""
import socket
import sys
import threading
import time

proxy_port = int(sys.argv[1])
origin_port = int(sys.argv[2]) if len(sys.argv) > 2 else 18190
sent = {}


def origin():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", origin_port))
    listener.listen(1)
    ready.set()
    conn, _ = listener.accept()
    request = b""
    while b"\r\n\r\n" not in request:
        request += conn.recv(4096)
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n")
    for n in range(6):
        data = b"data: event %d\n\n" % n
        sent[n] = time.monotonic()
        conn.sendall(b"%x\r\n%s\r\n" % (len(data), data))
        time.sleep(0.5)
    conn.sendall(b"0\r\n\r\n")
    conn.close()
    listener.close()


ready = threading.Event()
threading.Thread(target=origin, daemon=True).start()
ready.wait()
client = socket.create_connection(("127.0.0.1", proxy_port))
url = sys.argv[3] if len(sys.argv) > 3 else "http://127.0.0.1:%d/events" % origin_port
client.sendall(b"GET %s HTTP/1.1\r\nHost: %s\r\nAccept: text/event-stream\r\n\r\n" % (url.encode(), url.split("/")[2].encode()))
received = b""
arrived = {}
client.settimeout(30)
while len(arrived) < 6:
    more = client.recv(65536)
    if not more:
        break
    now = time.monotonic()
    received += more
    for n in range(6):
        if n not in arrived and b"data: event %d\n" % n in received:
            arrived[n] = now
delays = [(arrived[n] - sent[n]) * 1000 for n in sorted(arrived)]
if len(delays) < 6:
    print("lost")
else:
    print("%.1f %.1f" % (delays[0], max(delays)))

#!/usr/bin/env python3
"""Requests that would lead the engine back into itself, sent as fast as
parallel workers can for a while: absolute-form and origin-form requests and
CONNECTs to names that only the resolver ties to this machine, on the main
port and on the localhost TLS endpoint, and the endpoint asked (inside TLS)
for such a name. Prints name=value lines: how many requests, and how many got
each status.
  loop_requests.py <engine port> <tls endpoint port> <seconds> <workers>"""
import collections
import socket
import ssl
import sys
import threading
import time

port, tls_port, seconds, workers = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
names = ["127.1", "2130706433", "0", socket.gethostname()]
shapes = []
for name in names:
    for p in (port, tls_port):
        a = f"{name}:{p}"
        shapes.append(("plain", f"GET http://{a}/ HTTP/1.1\r\nHost: {a}\r\nConnection: close\r\n\r\n"))
        shapes.append(("plain", f"GET / HTTP/1.1\r\nHost: {a}\r\nConnection: close\r\n\r\n"))
        shapes.append(("plain", f"CONNECT {a} HTTP/1.1\r\nHost: {a}\r\n\r\n"))
        shapes.append(("tls", f"GET / HTTP/1.1\r\nHost: {a}\r\nConnection: close\r\n\r\n"))

insecure = ssl.create_default_context()
insecure.check_hostname = False
insecure.verify_mode = ssl.CERT_NONE
counts = collections.Counter()
lock = threading.Lock()
deadline = time.monotonic() + seconds


def ask(kind, request):
    try:
        raw = socket.create_connection(("127.0.0.1", tls_port if kind == "tls" else port), timeout=10)
        s = insecure.wrap_socket(raw, server_hostname="localhost") if kind == "tls" else raw
        with s:
            s.sendall(request.encode())
            answer = s.recv(64)
        parts = answer.split(b" ", 2)
        return parts[1].decode() if len(parts) > 1 else "closed"
    except (OSError, ssl.SSLError) as e:
        return type(e).__name__


def work(offset):
    i = offset
    while time.monotonic() < deadline:
        status = ask(*shapes[i % len(shapes)])
        with lock:
            counts[status] += 1
        i += 1


threads = [threading.Thread(target=work, args=(n,)) for n in range(workers)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(f"requests={sum(counts.values())}")
print("statuses=" + ", ".join(f"{k}: {v}" for k, v in sorted(counts.items())))

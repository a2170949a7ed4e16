#!/usr/bin/env python3
"""Rewritten requests with very long URLs through the built program.

Run by run.sh inside network and mount namespaces of its own:
    long_urls.py FOLDER COUNT URL_BYTES

FOLDER holds a copy of the program and its p.ini with the prefix rule
http://127.0.0.1:8001/api/* -> http://127.0.0.1:8002/v1/*. In the namespace
www.baidu.com (the log's clock) is this machine: a clock on port 80 answers
every HEAD with a Date, and the rule's target answers on port 8002. The
program's window is driven with xdotool on $DISPLAY (its service started with
its 启动服务 button); then COUNT GETs of URLs of URL_BYTES bytes under the
rule go through its proxy one after another, each timed, while its resident
memory is read. Prints key=value lines.
"""
import http.server
import os
import socket
import statistics
import subprocess
import sys
import threading
import time


def run(*command):
    subprocess.run(command, check=True)


def memory(pid, key):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Answers(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out in two writes: without this, Nagle's algorithm and
    # the peer's delayed acknowledgement would add 40 ms to every answer.
    disable_nagle_algorithm = True

    def answer(self, body):
        self.send_response(200)  # with a Date header
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        return body

    def do_HEAD(self):
        self.answer(b"")

    def do_GET(self):
        self.wfile.write(self.answer(b"remote"))

    def log_message(self, *arguments):
        pass


def serve(port):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Answers)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()


def xdotool(*arguments):
    return subprocess.run(["xdotool", *arguments], capture_output=True, text=True).stdout


def ask(url):
    with socket.create_connection(("127.0.0.1", 7788), timeout=120) as connection:
        connection.sendall(f"GET {url} HTTP/1.1\r\nHost: 127.0.0.1:8001\r\nConnection: close\r\n\r\n".encode())
        answer = b""
        while chunk := connection.recv(65536):
            answer += chunk
    return answer


def main():
    folder, count, url_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    # The namespace's own view: its loopback up, www.baidu.com on it.
    run("mount", "--make-rprivate", "/")
    run("mount", "--bind", os.path.join(folder, "hosts"), "/etc/hosts")
    run("ip", "link", "set", "lo", "up")
    serve(80)
    serve(8002)

    with open(os.path.join(folder, "stderr.txt"), "w") as errors:
        program = subprocess.Popen([os.path.join(folder, "veltrox")], cwd=folder, stdout=subprocess.DEVNULL, stderr=errors)
    try:
        window = ""
        for _ in range(600):
            window = xdotool("search", "--onlyvisible", "--pid", str(program.pid)).split("\n")[0]
            if window:
                break
            time.sleep(0.05)
        if not window:
            print("error=no window")
            return
        geometry = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell", window).split())
        x, y = int(geometry["X"]), int(geometry["Y"])
        time.sleep(1)
        xdotool("mousemove", str(x + 696), str(y + 284), "click", "1")  # 启动服务
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", 7788), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)

        stem = "http://127.0.0.1:8001/api/"
        url = stem + "x" * (url_bytes - len(stem))
        print(f"rss_before_kib={memory(program.pid, 'VmRSS')}")
        times, failed, began = [], 0, time.monotonic()
        for i in range(count):
            start = time.monotonic()
            try:
                answer = ask(url)
            except OSError:
                answer = b""
            times.append((time.monotonic() - start) * 1000)
            failed += 0 if answer.endswith(b"remote") else 1
            if (i + 1) % (count // 10) == 0:
                part = times[-(count // 10):]
                print(f"sample={i + 1} {statistics.mean(part):.1f} {memory(program.pid, 'VmRSS')}")
        seconds = time.monotonic() - began
        print(f"seconds={seconds:.1f}")
        print(f"requests_per_s={count / seconds:.1f}")
        print(f"mean_ms={statistics.mean(times):.1f}")
        print(f"p50_ms={statistics.median(times):.1f}")
        print(f"p99_ms={sorted(times)[int(0.99 * len(times))]:.1f}")
        print(f"failed={failed}")
        print(f"rss_after_kib={memory(program.pid, 'VmRSS')}")
        print(f"hwm_kib={memory(program.pid, 'VmHWM')}")
        # The last line as the box shows it, read through the clipboard.
        xdotool("mousemove", str(x + 300), str(y + 330), "click", "1")
        xdotool("key", "ctrl+End", "ctrl+a", "ctrl+c")
        time.sleep(0.3)
        shown = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True).stdout
        lines = [line for line in shown.replace("\r", "").split("\n") if line]
        print(f"box_lines={len(lines)}")
        print(f"last_line_chars={len(lines[-1]) if lines else 0}")
        print(f"last_line_end={lines[-1][-40:] if lines else ''}")
    finally:
        program.kill()
        program.wait()


main()

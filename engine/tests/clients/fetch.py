"""Fetches each URL with urllib through the proxy given first, trusting the
certificate file given second, and prints one line per URL: the status, the
body's length and its SHA-256."""
import hashlib
import ssl
import sys
import urllib.request

proxy, cafile, *urls = sys.argv[1:]
opener = urllib.request.build_opener(
    urllib.request.ProxyHandler({"http": proxy, "https": proxy}),
    urllib.request.HTTPSHandler(context=ssl.create_default_context(cafile=cafile)),
)
for url in urls:
    with opener.open(url, timeout=120) as response:
        body = response.read()
    print(response.status, len(body), hashlib.sha256(body).hexdigest(), flush=True)

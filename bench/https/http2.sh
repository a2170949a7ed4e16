#!/usr/bin/env bash
# HTTP/2 against HTTP/1.1 through the engine, in one run: curl --parallel 16
# over kept-alive connections (16 tunnels for HTTP/1.1, one multiplexed
# tunnel for HTTP/2), a 100-byte and a 1 MiB body from an nginx TLS origin
# (HTTP/2 on) on loopback, straight and through the engine without a hook.
# Usage: bench/https/http2.sh [requests of 100 bytes] (a tenth as many of 1 MiB)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
count=${1:-3000}

install_missing nginx:nginx-light curl:curl openssl:openssl
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default -j2 --target https_bench_proxy >/dev/null

make_work
own_desktop "$work"
origin=$(port_without_443); h1=$(port_without_443); h2=$(port_without_443)
mkdir -p "$work/www"
head -c 100 /dev/zero | tr '\0' x > "$work/www/body"
head -c 1048576 /dev/urandom > "$work/www/mib"
chmod -R a+rX "$work/www"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/origin.key" -out "$work/origin.crt" 2>/dev/null
start_nginx "$work" "
  server {
    listen 127.0.0.1:$origin ssl http2;
    ssl_certificate $work/origin.crt;
    ssl_certificate_key $work/origin.key;
    location / { root $work/www; }
  }"
coproc E1 { "$root/build/bench/https/https_bench_proxy" "$h1" "$work/h1-root.pem" --no-hook; }
pids+=($E1_PID)
read -r _ <&"${E1[0]}"
coproc E2 { VELTROX_BENCH_HTTP2=1 "$root/build/bench/https/https_bench_proxy" "$h2" "$work/h2-root.pem" --no-hook; }
pids+=($E2_PID)
read -r _ <&"${E2[0]}"
wait_port "$origin"; wait_port "$h1"; wait_port "$h2"
cat "$work/origin.crt" "$work/h1-root.pem" > "$work/h1-ca.pem"
cat "$work/origin.crt" "$work/h2-root.pem" > "$work/h2-ca.pem"

for path in body mib; do
  n=$count
  [ "$path" = mib ] && n=$((count / 10))
  file="$work/urls-$path"
  for i in $(seq "$n"); do printf 'url = "https://127.0.0.1:%s/%s?%d"\noutput = "/dev/null"\n' "$origin" "$path" "$i"; done > "$file"
  run() {  # <label> <ca file> [curl options...]: prints requests per second
    local label=$1 ca=$2 start end ok
    shift 2
    start=$(date +%s.%N)
    ok=$(curl -s --parallel --parallel-max 16 --cacert "$ca" -w '%{http_code}\n' "$@" -K "$file" 2>/dev/null | grep -c '^200$' || true)
    end=$(date +%s.%N)
    if [ "$ok" != "$n" ]; then echo "$path $label: only $ok of $n requests succeeded" >&2; exit 1; fi
    python3 -c "print(f'$path $label: {$n / ($end - $start):.0f} requests/s')"
  }
  run "direct HTTP/1.1" "$work/origin.crt" --http1.1
  run "direct HTTP/2" "$work/origin.crt" --http2
  run "engine HTTP/1.1" "$work/h1-ca.pem" --http1.1 -x "http://127.0.0.1:$h1"
  run "engine HTTP/2" "$work/h2-ca.pem" --http2 -x "http://127.0.0.1:$h2"
done

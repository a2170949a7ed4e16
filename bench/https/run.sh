#!/usr/bin/env bash
# HTTPS through the engine against straight to the origin and against
# mitmproxy, in one run: requests per second with a new TLS connection for
# every request (curl sends "Connection: close"), and over kept-alive
# connections. curl --parallel 16, HTTP/1.1, a 100-byte body from an nginx TLS
# origin on loopback. Usage: bench/https/run.sh [new-connection requests] [keep-alive requests]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
fresh=${1:-2000}
kept=${2:-10000}

install_missing nginx:nginx-light mitmdump:mitmproxy curl:curl openssl:openssl
nginx=$(command -v nginx || echo /usr/sbin/nginx)

cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default -j2 --target https_bench_proxy >/dev/null

make_work
own_desktop "$work"

origin=$(port_without_443)
engine=$(port_without_443)
bare=$(port_without_443)
mitm=$(port_without_443)

mkdir -p "$work/www"
head -c 100 /dev/zero | tr '\0' x > "$work/www/body"
chmod -R a+rX "$work/www"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/origin.key" -out "$work/origin.crt" 2>/dev/null
start_nginx "$work" "
  server {
    listen 127.0.0.1:$origin ssl;
    ssl_certificate $work/origin.crt;
    ssl_certificate_key $work/origin.key;
    location / { root $work/www; }
  }"

coproc ENGINE { "$root/build/bench/https/https_bench_proxy" "$engine" "$work/engine-root.pem"; }
pids+=($ENGINE_PID)
read -r _ <&"${ENGINE[0]}"
# The same engine without a hook: no events, for the cost of reporting them.
coproc BARE { "$root/build/bench/https/https_bench_proxy" "$bare" "$work/bare-root.pem" --no-hook; }
pids+=($BARE_PID)
read -r _ <&"${BARE[0]}"

mitmdump --listen-host 127.0.0.1 -p "$mitm" --ssl-insecure --set confdir="$work/mitm" -q &
pids+=($!)
wait_port "$origin"; wait_port "$engine"; wait_port "$mitm"
for _ in $(seq 100); do [ -s "$work/mitm/mitmproxy-ca-cert.pem" ] && break; sleep 0.1; done
cat "$work/origin.crt" "$work/engine-root.pem" > "$work/engine-ca.pem"
cat "$work/origin.crt" "$work/bare-root.pem" > "$work/bare-ca.pem"
cat "$work/origin.crt" "$work/mitm/mitmproxy-ca-cert.pem" > "$work/mitm-ca.pem"

url="https://127.0.0.1:$origin/body"
config() {  # requests -> a curl config file
  local file="$work/urls-$1"
  [ -f "$file" ] || for i in $(seq "$1"); do printf 'url = "%s?%d"\noutput = "/dev/null"\n' "$url" "$i"; done > "$file"
  echo "$file"
}

# run <label> <requests> <ca file> [curl options...]: prints requests per second
run() {
  local label=$1 count=$2 ca=$3
  shift 3
  local file start end ok
  file=$(config "$count")
  start=$(date +%s.%N)
  ok=$(curl -s --http1.1 --parallel --parallel-max 16 --cacert "$ca" -w '%{http_code}\n' "$@" -K "$file" 2>/dev/null | grep -c '^200$' || true)
  end=$(date +%s.%N)
  if [ "$ok" != "$count" ]; then echo "$label: only $ok of $count requests succeeded" >&2; exit 1; fi
  python3 -c "print(f'{$count / ($end - $start):.0f}')"
}

# Warm-up: leaves made, caches filled, nothing counted.
run warm 200 "$work/origin.crt" >/dev/null
run warm 200 "$work/engine-ca.pem" -x "http://127.0.0.1:$engine" >/dev/null
run warm 200 "$work/bare-ca.pem" -x "http://127.0.0.1:$bare" >/dev/null
run warm 200 "$work/mitm-ca.pem" -x "http://127.0.0.1:$mitm" >/dev/null

close=(-H "Connection: close")
d_new=$(run direct "$fresh" "$work/origin.crt" "${close[@]}")
e_new=$(run engine "$fresh" "$work/engine-ca.pem" -x "http://127.0.0.1:$engine" "${close[@]}")
b_new=$(run bare "$fresh" "$work/bare-ca.pem" -x "http://127.0.0.1:$bare" "${close[@]}")
m_new=$(run mitmproxy "$fresh" "$work/mitm-ca.pem" -x "http://127.0.0.1:$mitm" "${close[@]}")
d_kept=$(run direct "$kept" "$work/origin.crt")
e_kept=$(run engine "$kept" "$work/engine-ca.pem" -x "http://127.0.0.1:$engine")
b_kept=$(run bare "$kept" "$work/bare-ca.pem" -x "http://127.0.0.1:$bare")
m_kept=$(run mitmproxy "$kept" "$work/mitm-ca.pem" -x "http://127.0.0.1:$mitm")

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
echo "mitmproxy: $(mitmdump --version 2>/dev/null | head -1)"
printf '%-32s %8s %8s %15s %10s\n' "requests/s" direct engine "engine, no hook" mitmproxy
printf '%-32s %8s %8s %15s %10s\n' "new TLS connection per request" "$d_new" "$e_new" "$b_new" "$m_new"
printf '%-32s %8s %8s %15s %10s\n' "kept-alive connections" "$d_kept" "$e_kept" "$b_kept" "$m_kept"
echo "new connections: engine/direct $(ratio "$e_new" "$d_new")x, engine/mitmproxy $(ratio "$e_new" "$m_new")x"
echo "kept-alive:      engine/direct $(ratio "$e_kept" "$d_kept")x, engine/mitmproxy $(ratio "$e_kept" "$m_kept")x"

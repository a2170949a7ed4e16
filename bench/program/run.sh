#!/usr/bin/env bash
# The real program's path against the engine alone, direct and mitmproxy 8, in
# one run: the built veltrox under a private Xvfb, its port typed and 启动服务
# pressed with xdotool, p.ini holding 1,000 rules that never match. Five
# bodies, rewritten requests (one matching plain rule, and one matching prefix
# rule under 999 that do not match) with the log's network clock on loopback,
# and HTTPS (every proxy decrypting, beside nginx over TLS): the four 1 MiB
# kinds kept-alive, the 1 MiB png also with a new CONNECT and handshake per
# request, and the time to the first byte of a 10 MB download. Everything runs in a private network and mount namespace
# (lo up, a private /etc/hosts that sends the clock's host to 127.0.0.1, where
# nginx answers as the clock's site), so nothing leaves the machine.
# Writes the table into README.md between the result markers.
#   bench/program/run.sh [seconds per load, default 8]
# Each load runs three times (VELTROX_BENCH_ROUNDS), the rows in turn, and
# the table gives the medians.
# With VELTROX_BENCH_BODIES="/small /js" only those bodies are loaded, and
# README.md is left as it is.
# With VELTROX_BENCH_PERF=<row> (program, program-rewrite, program-prefix, efd,
# ..., program-https-keep-alive, program-https-new, efd-tls-https-new,
# program-https-text, mitmproxy-https-zh, program-https-download ...) that
# row's load is recorded with perf into build/perf-<row>.data, with the call
# graph kind in VELTROX_BENCH_PERF_CALLGRAPH (fp unless told; dwarf sees
# through the libraries built without frame pointers).
# VELTROX_BENCH_BODIES may also name "https", the HTTPS loads, and "rewrite",
# the rewritten requests (which every run with a body makes too); it runs them
# alone when it names no body.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
seconds="${1:-8}"
threads=2
connections=32
clock_host=www.baidu.com  # the log's clock (log/activity_log.cpp)

if [[ "${VELTROX_BENCH_INSIDE:-}" != 1 ]]; then
  # --- what the benchmark needs, fetched while the network is still there ---
  install_missing wrk:wrk nginx:nginx-light mitmdump:mitmproxy Xvfb:xvfb xdotool:xdotool ip:iproute2 curl:curl
  cd "$root"
  cmake --preset default >/dev/null
  cmake --build --preset default -j2 --target veltrox bench_efd_host veltrox_engine https_bench_proxy \
    bench_https_load >/dev/null
  exec "${sudo[@]}" env VELTROX_BENCH_INSIDE=1 unshare --net --mount "$0" "$@"
fi

# --- inside the namespace ------------------------------------------------------
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
ip link set lo up
make_work
before_removing_work() { umount /etc/hosts 2>/dev/null || true; }
printf '127.0.0.1 localhost %s\n::1 localhost\n' "$clock_host" > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts

efd="$root/build/support/efd.dll"
host="$root/build/bench/proxy/bench_efd_host"
tls_host="$root/build/bench/https/https_bench_proxy"
https_load="$root/build/bench/https/bench_https_load"
program="$root/build/bin/veltrox"

origin_port=18180
proxy_port=18181
tls_origin_port=18182
reverse_port=18183

# --- the origin and the clock's site: nginx ----------------------------------
mkdir -p "$work/www" "$work/nginx"
head -c 100 /dev/zero | tr '\0' 's' > "$work/www/small"
head -c 10000000 /dev/urandom > "$work/www/download"
head -c 1048576 /dev/urandom > "$work/www/png"
cp "$work/www/png" "$work/www/text"
python3 - "$work/www" <<'PY'
import sys
d = sys.argv[1]
line = "function add(a, b) { return a + b; } // keeps the bundle busy\n"
open(d + "/js", "w").write((line * (1048576 // len(line) + 1))[:1048576])
zh = "指定地址与目标地址，处理成功！这是一个用来测试的中文页面。\n".encode()
open(d + "/zh", "wb").write((zh * (1048576 // len(zh) + 1))[:1048576 - 1048576 % 3])
PY
chmod 644 "$work/www/"*
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/origin.key" -out "$work/origin.crt" 2>/dev/null
# The same bodies over plain HTTP and over TLS.
bodies="
    root $work/www;
    location = /small { default_type text/plain; }
    location = /png { default_type image/png; }
    location = /text { default_type text/plain; }
    location = /js { default_type application/javascript; }
    location = /zh { default_type \"text/html; charset=utf-8\"; }
    location = /download { default_type application/octet-stream; }"
start_nginx "$work" "
  server {
    listen 127.0.0.1:$origin_port;
$bodies
    # Where the prefix rule sends /api/small.
    location = /v1/small { default_type text/plain; alias $work/www/small; }
  }
  server {
    listen 127.0.0.1:$tls_origin_port ssl;
    ssl_certificate $work/origin.crt;
    ssl_certificate_key $work/origin.key;
$bodies
  }
  server {
    listen 127.0.0.1:80;
    server_name $clock_host;
    location / { return 200 \"clock\\n\"; }
  }"
wait_port "$origin_port"
wait_port "$tls_origin_port"
# nginx as a reverse proxy in front of the origin, an instance of its own: kept-
# alive connections to the origin, answers buffered in memory only (1 MiB a
# connection at most, never a temporary file).
mkdir -p "$work/reverse"
start_nginx "$work/reverse" "
  upstream origin { server 127.0.0.1:$origin_port; keepalive 32; }
  server {
    listen 127.0.0.1:$reverse_port;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffers 16 64k;
      proxy_max_temp_file_size 0;
    }
  }"
wait_port "$reverse_port"
pids+=("$(cat "$work/reverse/nginx.pid")")

# --- the program's display ---------------------------------------------------
Xvfb -displayfd 1 -screen 0 1024x600x24 -nolisten tcp -noreset > "$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"

# p.ini: `count` rules that never match, then the given ones. The rules that
# never match are plain addresses, or with `prefix` prefix addresses of the
# origin (`http://127.0.0.1:<origin>/app/<i>/*`) that the benchmark's URLs
# share all but their path with.
write_rules() {  # file [prefix] count [specified target]...
  local file=$1 kind=plain
  shift
  [[ $1 == prefix ]] && { kind=prefix; shift; }
  local count=$1
  shift
  python3 - "$file" "$count" "$kind" "$origin_port" "$@" <<'PY'
import sys
path, count, kind, origin, pairs = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5:]
if kind == "prefix":
    never = "http://127.0.0.1:{o}/app/{i}/*----http://127.0.0.1:9/v{i}/*|"
else:
    never = "http://127.0.0.1:9/never/{i}----http://127.0.0.1:9/target/{i}|"
rules = "".join(never.format(o=origin, i=i) for i in range(count))
for s, t in zip(pairs[::2], pairs[1::2]):
    rules += f"{s}----{t}|"
open(path, "wb").write(b"[user]\r\ndata=" + rules.encode("gb18030") + b"\r\n")
PY
}

# Starts the built program from a folder of its own and presses 启动服务 on `proxy_port`.
start_program() {  # rules file [program options...] -> pid
  local dir="$work/program-$RANDOM" rules=$1
  shift
  mkdir -p "$dir/home"
  cp "$program" "$dir/veltrox"
  cp "$rules" "$dir/p.ini"
  (cd "$dir" && HOME="$dir/home" XDG_DATA_HOME="$dir/home/data" XDG_CONFIG_HOME="$dir/home/config" \
     GSETTINGS_BACKEND=keyfile exec ./veltrox "$@" >/dev/null 2>"$dir/stderr.txt") &
  local pid=$!
  pids+=("$pid")
  local window=""
  for _ in $(seq 1 300); do
    window=$(xdotool search --onlyvisible --name "Veltrox工具" 2>/dev/null | head -1 || true)
    [[ -n "$window" ]] && break
    sleep 0.1
  done
  [[ -n "$window" ]] || { echo "the window did not show" >&2; return 1; }
  sleep 0.5
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool mousemove $((X + 717)) $((Y + 248)) click 1
  sleep 0.2
  xdotool key ctrl+a
  xdotool type --delay 5 "$proxy_port"
  xdotool mousemove $((X + 696)) $((Y + 284)) click 1
  wait_port "$proxy_port" >&2
  echo "$dir" > "$work/program-dir"  # its root certificate is in the data folder there
  echo "$pid"
}

start_proxy() {  # name -> pid
  local pid
  case "$1" in
    efd) "$host" "$efd" "$proxy_port" >/dev/null & pid=$!; pids+=("$pid"); wait_port "$proxy_port" ;;
    efd-tls)
      # HTTPS decrypted: a new root, StartSSL(1) and a hook that edits nothing; it
      # runs while its standard input stays open, and a FIFO opened both ways never ends.
      [[ -p "$work/efd-tls-in" ]] || mkfifo "$work/efd-tls-in"
      "$tls_host" "$proxy_port" "$work/efd-root.pem" <>"$work/efd-tls-in" >/dev/null &
      pid=$!; pids+=("$pid"); wait_port "$proxy_port" ;;
    program) pid=$(start_program "$work/rules-never.ini") ;;
    program-no-console) pid=$(start_program "$work/rules-never.ini" --no-console) ;;
    program-rewrite) pid=$(start_program "$work/rules-one.ini") ;;
    program-prefix) pid=$(start_program "$work/rules-prefix.ini") ;;
    mitmproxy | mitmproxy-map-remote)
      local extra=()
      [[ $1 == mitmproxy-map-remote ]] && extra=(--map-remote "|//127.0.0.1:$origin_port/rewrite-me|//127.0.0.1:$origin_port/small")
      mitmdump -q --listen-host 127.0.0.1 -p "$proxy_port" --set stream_large_bodies=10m --ssl-insecure \
        --set confdir="$work/mitm" "${extra[@]}" >/dev/null 2>&1 &
      pid=$!; pids+=("$pid"); wait_port "$proxy_port" ;;
  esac
  echo "$pid"
}

stop_proxy() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for _ in $(seq 1 50); do (exec 3<>"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null || return 0; sleep 0.1; done
}

to_ms() {  # "1.23ms" / "850.00us" / "1.2s" -> milliseconds
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.2f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.2f", v }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.2f", v * 1000 }
    else printf "%s", v }'
}

cpu_ticks() {  # pid -> user+system clock ticks of the process and its threads
  [[ -n "$1" ]] || { echo 0; return; }
  awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0
}

# run_load <row> <pid to charge or ""> <port or ""> <path> [server port]
#   -> "rps p50 p99 cpu_ms_per_request errors"; a port is a forward proxy's,
# the server port (the origin unless given) is asked directly without one.
run_load() {
  local row=$1 pid=$2 port=$3 path=$4 out
  local url="http://127.0.0.1:${5:-$origin_port}$path"
  local args=(-t$threads -c$connections --latency)
  local lua=()
  [[ -n "$port" ]] && lua=(-s "$root/bench/proxy/absolute.lua")
  local target="${port:+http://127.0.0.1:$port}"
  target="${target:-$url}"
  BENCH_TARGET="$url" wrk -t$threads -c$connections -d2s "${lua[@]}" "$target" >/dev/null 2>&1 || true
  local before
  before=$(cpu_ticks "$pid")
  local perf_pid=""
  if [[ -n "${VELTROX_BENCH_PERF:-}" && "$VELTROX_BENCH_PERF" == "$row" && -n "$pid" ]]; then
    perf record -F 499 --call-graph "${VELTROX_BENCH_PERF_CALLGRAPH:-fp}" -p "$pid" -o "$root/build/perf-$row.data" -- sleep "$seconds" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  out=$(BENCH_TARGET="$url" wrk "${args[@]}" -d"${seconds}s" "${lua[@]}" "$target")
  [[ -n "$perf_pid" ]] && wait "$perf_pid" 2>/dev/null || true
  local after
  after=$(cpu_ticks "$pid")
  echo "$out" > "$work/wrk-$row${path//\//-}.txt"
  local rps p50 p99 total errors
  rps=$(echo "$out" | awk '/Requests\/sec/ {printf "%.0f", $2}')
  total=$(echo "$out" | awk '/requests in/ {print $1}')
  p50=$(to_ms "$(echo "$out" | awk '$1 == "50%" {print $2}')")
  p99=$(to_ms "$(echo "$out" | awk '$1 == "99%" {print $2}')")
  errors=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ' | tr -s ' ')
  local hz
  hz=$(getconf CLK_TCK)
  local cpu
  cpu=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$total" 'BEGIN { if (n > 0) printf "%.3f", t * 1000 / hz / n; else print "-" }')
  echo "$rps $p50 $p99 $cpu ${errors:-none}"
}

# run_https <row> <pid to charge or ""> <port or ""> <keep-alive|new> <CA file> <path> <connections>
#   -> "rps p50 p99 cpu_ms_per_request first_byte_p50 first_byte_p99 errors": a
# body from nginx over TLS with bench_https_load, CONNECT and TLS through the
# proxy when a port is given.
run_https() {
  local row=$1 pid=$2 port=$3 mode=$4 ca=$5 path=$6 clients=$7 out
  local args=("https://127.0.0.1:$tls_origin_port$path" "$ca" "$clients")
  local tail=("$mode" "$(stat -c %s "$work/www$path")" "${port:-0}")
  # A proxy serves every load of its round: its peak memory starts again here.
  [[ -n $port ]] && { echo 5 > "/proc/$pid/clear_refs"; } 2>/dev/null || true
  "$https_load" "${args[@]}" 2 "${tail[@]}" >/dev/null 2>&1 || true
  local before after perf_pid=""
  before=$(cpu_ticks "$pid")
  if [[ -n "${VELTROX_BENCH_PERF:-}" && "$VELTROX_BENCH_PERF" == "$row" && -n "$pid" ]]; then
    perf record -F 499 --call-graph "${VELTROX_BENCH_PERF_CALLGRAPH:-fp}" -p "$pid" -o "$root/build/perf-$row.data" -- sleep "$seconds" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  out=$("$https_load" "${args[@]}" "$seconds" "${tail[@]}")
  [[ -n "$perf_pid" ]] && wait "$perf_pid" 2>/dev/null || true
  after=$(cpu_ticks "$pid")
  echo "$out" > "$work/https-$row.txt"
  field() { echo "$out" | sed -n "s/^$1=//p"; }
  local total errors
  total=$(field requests)
  errors=$(field error_causes)
  local stalled
  stalled=$(field stalled)
  if [[ $stalled != 0 ]]; then
    [[ $errors == none ]] && errors=""
    errors="$errors${errors:+; }$stalled waiting over 3 s at the end"
  fi
  local cpu
  cpu=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$total" \
    'BEGIN { if (n > 0) printf "%.3f", t * 1000 / hz / n; else print "-" }')
  # A download a connection comes a few times a second: one decimal.
  local rps
  rps=$(printf "$([[ $clients == 1 ]] && echo %.1f || echo %.0f)" "$(field rps)")
  printf '%s %s %s %s %s %s %s\n' "$rps" "$(field p50_ms)" "$(field p99_ms)" "$cpu" \
    "$(field first_byte_p50_ms)" "$(field first_byte_p99_ms)" "$errors"
}

peak_mib() { [[ -n "$1" ]] || { echo "-"; return; }; awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$1/status" 2>/dev/null || echo "-"; }

write_rules "$work/rules-never.ini" 1000
write_rules "$work/rules-one.ini" 0 "http://127.0.0.1:$origin_port/rewrite-me" "http://127.0.0.1:$origin_port/small"
# 999 prefix rules that never match and the one that sends /api/small to /v1/small.
write_rules "$work/rules-prefix.ini" prefix 999 "http://127.0.0.1:$origin_port/api/*" "http://127.0.0.1:$origin_port/v1/*"

# Every load runs `rounds` times, the rows of one body in turn each round, and
# the table gives each figure's median (peak memory: the highest).
rounds="${VELTROX_BENCH_ROUNDS:-3}"
declare -A rps p50 p99 cpu mem errs
declare -A all_rps all_p50 all_p99 all_cpu all_mem
declare -A first_p50 first_p99 all_first_p50 all_first_p99
record() {  # key rps p50 p99 cpu peak_mib errors...
  local k=$1
  all_rps[$k]+="$2 " all_p50[$k]+="$3 " all_p99[$k]+="$4 " all_cpu[$k]+="$5 " all_mem[$k]+="$6 "
  shift 6
  [[ "$*" == none ]] || errs[$k]+="$* "
}
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : "-") }'; }
highest() { tr ' ' '\n' | grep -v '^$' | grep -v '^-$' | sort -g | tail -1 | grep . || echo -; }

all_paths=(/small /png /text /js /zh)
read -r -a sections <<<"${VELTROX_BENCH_BODIES:-${all_paths[*]} https}"
paths=() https_on="" rewrite_on=""
for section in "${sections[@]}"; do
  case $section in
    https) https_on=1 ;;
    rewrite) rewrite_on=1 ;;
    *) paths+=("$section") ;;
  esac
done
[[ ${#paths[@]} -gt 0 ]] && rewrite_on=1
for path in "${paths[@]}"; do
  for _ in $(seq 1 "$rounds"); do
    nginx_worker=$(pgrep -P "$(cat "$work/nginx.pid")" | head -1)
    read -r r a b c e <<<"$(run_load direct "$nginx_worker" "" "$path")"
    record "direct$path" "$r" "$a" "$b" "$c" - "$e"
    reverse_worker=$(pgrep -P "$(cat "$work/reverse/nginx.pid")" | head -1)
    read -r r a b c e <<<"$(run_load nginx-reverse "$reverse_worker" "" "$path" "$reverse_port")"
    record "nginx-reverse$path" "$r" "$a" "$b" "$c" "$(peak_mib "$reverse_worker")" "$e"
    for name in efd program program-no-console mitmproxy; do
      pid=$(start_proxy "$name")
      sleep 1
      read -r r a b c e <<<"$(run_load "$name" "$pid" "$proxy_port" "$path")"
      record "$name$path" "$r" "$a" "$b" "$c" "$(peak_mib "$pid")" "$e"
      stop_proxy "$pid"
    done
  done
done
# Rewritten requests: a plain rule that sends /rewrite-me to /small, and a
# prefix rule under 999 that do not match that sends /api/small to /v1/small.
rewrite_rows=(mitmproxy-map-remote program-rewrite program-prefix)
rewrite_url() { [[ $1 == program-prefix ]] && echo /api/small || echo /rewrite-me; }
for _ in $(seq 1 "$([[ -n $rewrite_on ]] && echo "$rounds" || echo 0)"); do
  for name in "${rewrite_rows[@]}"; do
    pid=$(start_proxy "$name")
    sleep 1
    read -r r a b c e <<<"$(run_load "$name" "$pid" "$proxy_port" "$(rewrite_url "$name")")"
    record "$name" "$r" "$a" "$b" "$c" "$(peak_mib "$pid")" "$e"
    stop_proxy "$pid"
  done
done
# HTTPS: the bodies over TLS, every proxy decrypting and the client trusting
# its root. Each load is "path mode connections": the 1 MiB png kept-alive and
# with a new CONNECT and TLS handshake per request, the other 1 MiB kinds
# kept-alive, and the 10 MB download on one kept-alive connection for the time
# to its first byte. One proxy process serves all of them in a round, its peak
# memory set back before each load (run_https).
https_loads=("/png keep-alive $connections" "/png new $connections" "/text keep-alive $connections"
  "/js keep-alive $connections" "/zh keep-alive $connections" "/download keep-alive 1")
https_key() {  # path mode -> the key of the load's figures (and its perf row after the proxy's name)
  if [[ $1 == /png ]]; then echo "https-$2"; else echo "https${1//\//-}"; fi
}
https_ca() {  # row -> the CA file its client trusts
  case "$1" in
    direct) echo "$work/origin.crt" ;;
    efd-tls) echo "$work/efd-root.pem" ;;
    program) echo "$(cat "$work/program-dir")/home/data/kv/ssl.cert" ;;
    mitmproxy)
      for _ in $(seq 1 100); do [[ -s "$work/mitm/mitmproxy-ca-cert.pem" ]] && break; sleep 0.1; done
      echo "$work/mitm/mitmproxy-ca-cert.pem" ;;
  esac
}
https_rows=(direct efd-tls program mitmproxy)
for _ in $(seq 1 "$([[ -n $https_on ]] && echo "$rounds" || echo 0)"); do
  for name in "${https_rows[@]}"; do
    if [[ $name == direct ]]; then
      pid=$(pgrep -P "$(cat "$work/nginx.pid")" | head -1); port=""
    else
      pid=$(start_proxy "$name"); port=$proxy_port
      sleep 1
    fi
    ca=$(https_ca "$name")
    for load in "${https_loads[@]}"; do
      read -r path mode clients <<<"$load"
      k=$(https_key "$path" "$mode")
      read -r r a b c f g e <<<"$(run_https "$name-$k" "$pid" "$port" "$mode" "$ca" "$path" "$clients")"
      record "$k:$name" "$r" "$a" "$b" "$c" "$([[ -n $port ]] && peak_mib "$pid" || echo -)" "$e"
      all_first_p50[$k:$name]+="$f " all_first_p99[$k:$name]+="$g "
    done
    if [[ -n $port ]]; then stop_proxy "$pid"; fi
  done
done

for k in "${!all_rps[@]}"; do
  rps[$k]=$(median <<<"${all_rps[$k]}") p50[$k]=$(median <<<"${all_p50[$k]}")
  p99[$k]=$(median <<<"${all_p99[$k]}") cpu[$k]=$(median <<<"${all_cpu[$k]}")
  mem[$k]=$(highest <<<"${all_mem[$k]}") errs[$k]=${errs[$k]:-none}
done
for k in "${!all_first_p50[@]}"; do
  first_p50[$k]=$(median <<<"${all_first_p50[$k]}") first_p99[$k]=$(median <<<"${all_first_p99[$k]}")
done

# Time to the first byte of a 10 MB download (curl's time_starttransfer, from
# the start of the connection), the median of 15 downloads.
first_byte_ms() {  # proxy port or "" -> ms
  local proxy=()
  [[ -n "$1" ]] && proxy=(-x "http://127.0.0.1:$1")
  for _ in $(seq 1 15); do
    curl -s -o /dev/null "${proxy[@]}" -w '%{time_starttransfer}\n' "http://127.0.0.1:$origin_port/download"
  done | awk '{ printf "%.2f\n", $1 * 1000 }' | median
}

# Server-sent events through the program, as they come and rewritten by a rule.
if [[ ${#paths[@]} -gt 0 ]]; then
  sse_origin=18190
  write_rules "$work/rules-sse.ini" 1000 "http://127.0.0.1:18192/sse-local" "http://127.0.0.1:$sse_origin/events"
  pid=$(start_program "$work/rules-sse.ini")
  sleep 1
  sse_plain=$(python3 "$here/sse_latency.py" "$proxy_port" "$sse_origin")
  sse_rewritten=$(python3 "$here/sse_latency.py" "$proxy_port" "$sse_origin" "http://127.0.0.1:18192/sse-local")
  ttfb_program=$(first_byte_ms "$proxy_port")
  ttfb_direct=$(first_byte_ms "")
  stop_proxy "$pid"
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
label() {
  case "$1" in
    direct) echo "direct (nginx)" ;; nginx-reverse) echo "nginx reverse proxy" ;; efd) echo "efd.dll, no-op hook" ;; efd-tls) echo "efd.dll, StartSSL(1), no-op hook" ;; program) echo "veltrox, 1,000 rules" ;;
    program-no-console) echo "veltrox, 1,000 rules, --no-console (no record)" ;;
    mitmproxy) echo "mitmproxy 8" ;; mitmproxy-map-remote) echo "mitmproxy 8 --map-remote" ;;
    program-rewrite) echo "veltrox, matching rule, loopback clock" ;;
    program-prefix) echo "veltrox, 1,000 prefix rules" ;;
  esac
}
https_label() { if [[ $1 == direct ]]; then echo "direct (nginx, TLS)"; else label "$1"; fi; }
body_label() {
  case "$1" in
    /small) echo "100 bytes text/plain" ;; /png) echo "1 MiB random, image/png" ;;
    /text) echo "1 MiB random, text/plain" ;; /js) echo "1 MiB ASCII JavaScript" ;;
    /zh) echo "1 MiB Chinese UTF-8, text/html" ;;
  esac
}

table="$work/table.md"
{
  echo "Run of $(date -u +%Y-%m-%d\ %H:%M) UTC on $(nproc) cores, load average before the run: $load_before;"
  echo "each figure the median of $rounds rounds that ran the rows of a load in turn (peak memory: the highest of them)."
  echo "CPU per request is the proxy's own (nginx's worker for direct), from /proc; peak memory is the proxy's VmHWM."
  echo
  if [[ ${#paths[@]} -gt 0 ]]; then
    echo "wrk -t$threads -c$connections, ${seconds} s per load after a 2 s warm-up, absolute-form targets, nginx origin on loopback;"
    echo
    echo "| body | path | requests/s | x direct | x efd.dll | x mitmproxy | p50 ms | p99 ms | CPU ms/request | peak MiB | errors |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|"
    for path in "${paths[@]}"; do
      for name in direct nginx-reverse efd program program-no-console mitmproxy; do
        k=$name$path
        echo "| $(body_label "$path") | $(label "$name") | ${rps[$k]} | $(ratio "${rps[$k]}" "${rps[direct$path]}") | $(ratio "${rps[$k]}" "${rps[efd$path]}") | $(ratio "${rps[$k]}" "${rps[mitmproxy$path]}") | ${p50[$k]} | ${p99[$k]} | ${cpu[$k]} | ${mem[$k]} | ${errs[$k]} |"
      done
    done
    echo
    if [[ -n "${rps[program/small]:-}" ]]; then
      echo "100-byte requests through veltrox (1,000 rules, none of which can take them, so none waits for its hook),"
      echo "$connections connections: $(ratio "${rps[program/small]}" "${rps[direct/small]}")x direct nginx (the aim: at least 0.45x);"
      echo "the nginx reverse proxy $(ratio "${rps[nginx-reverse/small]}" "${rps[direct/small]}")x."
      echo "The console's record of requests (on in the row above, off with --no-console) keeps"
      echo "$(ratio "${rps[program/small]}" "${rps[program-no-console/small]}")x of the requests/s without it (the aim: at least 0.95x)."
      echo
    fi
  fi
  if [[ -n $rewrite_on ]]; then
    echo "Rewritten 100-byte requests (one matching rule; every request writes a stamped log line). The prefix row's p.ini"
    echo "holds 999 prefix rules that do not match (http://127.0.0.1:$origin_port/app/<n>/*) above the one that does"
    echo "(http://127.0.0.1:$origin_port/api/* to http://127.0.0.1:$origin_port/v1/*, asked for /api/small):"
    echo
    echo "| path | requests/s | x mitmproxy --map-remote | x veltrox matching rule | p50 ms | p99 ms | CPU ms/request | peak MiB | errors |"
    echo "|---|---|---|---|---|---|---|---|---|"
    for name in "${rewrite_rows[@]}"; do
      echo "| $(label "$name") | ${rps[$name]} | $(ratio "${rps[$name]}" "${rps[mitmproxy-map-remote]}") | $(ratio "${rps[$name]}" "${rps[program-rewrite]}") | ${p50[$name]} | ${p99[$name]} | ${cpu[$name]} | ${mem[$name]} | ${errs[$name]} |"
    done
    echo
  fi
  if [[ ${#paths[@]} -gt 0 ]]; then
    echo "Server-sent events through veltrox (six events 0.5 s apart, chunked): ms from the origin's sending to the client's"
    echo "reading, the first event and the largest delay: as they come $sse_plain; rewritten by a rule $sse_rewritten."
    echo
    echo "Time to the first byte of a 10 MB download (application/octet-stream), curl's time_starttransfer, median of 15:"
    echo "direct $ttfb_direct ms, through veltrox $ttfb_program ms."
    echo
  fi
  if [[ -n $https_on ]]; then
    echo "HTTPS, the 1 MiB bodies from nginx over TLS (ECDSA P-256) on loopback, every proxy decrypting;"
    echo "bench_https_load, ${connections} connections (a thread each, blocking I/O), ${seconds} s per load after a 2 s warm-up, no TLS session resumed;"
    echo "latency from the request's write (kept-alive) or from the TCP connect (new connection) to the body's last byte:"
    echo
    echo "| body | connections | path | requests/s | x direct TLS | x efd.dll | x mitmproxy | p50 ms | p99 ms | CPU ms/request | peak MiB | errors |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
    for load in "${https_loads[@]}"; do
      read -r path mode clients <<<"$load"
      [[ $path == /download ]] && continue
      kind=$(https_key "$path" "$mode")
      for name in "${https_rows[@]}"; do
        k=$kind:$name
        echo "| $(body_label "$path") | $([[ $mode == new ]] && echo "new CONNECT + TLS per request" || echo kept-alive) | $(https_label "$name") | ${rps[$k]} | $(ratio "${rps[$k]}" "${rps[$kind:direct]}") | $(ratio "${rps[$k]}" "${rps[$kind:efd-tls]}") | $(ratio "${rps[$k]}" "${rps[$kind:mitmproxy]}") | ${p50[$k]} | ${p99[$k]} | ${cpu[$k]} | ${mem[$k]} | ${errs[$k]} |"
      done
    done
    echo
    echo "HTTPS, a 10 MB download (application/octet-stream), one kept-alive connection downloading it again and again"
    echo "for ${seconds} s; ms from the request's write to the body's first byte and to its last, the median (p50) and p99:"
    echo
    echo "| path | first byte p50 ms | first byte p99 ms | whole body p50 ms | downloads/s | CPU ms/download | peak MiB | errors |"
    echo "|---|---|---|---|---|---|---|---|"
    for name in "${https_rows[@]}"; do
      k=https-download:$name
      echo "| $(https_label "$name") | ${first_p50[$k]} | ${first_p99[$k]} | ${p50[$k]} | ${rps[$k]} | ${cpu[$k]} | ${mem[$k]} | ${errs[$k]} |"
    done
  fi
} > "$table"
cat "$table"

readme="$here/README.md"
if [[ ${#paths[@]} -eq ${#all_paths[@]} && -n $https_on ]] && grep -q '<!-- results -->' "$readme"; then
  awk -v table="$table" '
    /<!-- results -->/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
    /<!-- \/results -->/ { skip = 0 }
    !skip { print }' "$readme" > "$readme.new" && mv "$readme.new" "$readme"
fi

#!/usr/bin/env bash
# The request record's cost, alternating off and on in one run: 100-byte
# answers from nginx through bench_efd_host, wrk -t2 -c32, each load after a
# warm-up long enough to fill the record, so that a full record turning over
# is what is measured. Prints requests/s, p99, peak memory and the engine's
# CPU time per request (user and system, from /proc), which moves less than
# requests/s when other work shares the machine.
#   bench/proxy/record_cost.sh [budget in MiB, default 64] [rounds, default 3] [warm-up s, default 14]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
budget=$(( ${1:-64} << 20 ))
rounds=${2:-3}
warm=${3:-14}
install_missing wrk:wrk nginx:nginx-light
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default -j2 --target bench_efd_host veltrox_engine >/dev/null
efd="$root/build/support/efd.dll"
host="$root/build/bench/proxy/bench_efd_host"
make_work
origin_port=$(free_port)
efd_port=$(free_port)
mkdir -p "$work/www"
head -c 100 /dev/zero | tr '\0' 'x' > "$work/www/hundred"
chmod 755 "$work/www"
chmod 644 "$work/www/hundred"
start_nginx "$work" "server { listen 127.0.0.1:$origin_port; root $work/www; }"
sleep 0.3
url="http://127.0.0.1:$origin_port/hundred"
hz=$(getconf CLK_TCK)
for round in $(seq "$rounds"); do
  for mode in off on; do
    if [[ $mode == on ]]; then
      VELTROX_BENCH_RECORD_BYTES=$budget "$host" "$efd" "$efd_port" >/dev/null &
    else
      "$host" "$efd" "$efd_port" >/dev/null &
    fi
    pid=$!
    pids+=("$pid")
    wait_port "$efd_port"
    BENCH_TARGET="$url" wrk -t2 -c32 -d"${warm}s" -s "$here/absolute.lua" "http://127.0.0.1:$efd_port" >/dev/null 2>&1
    before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    out=$(BENCH_TARGET="$url" wrk -t2 -c32 -d10s --latency -s "$here/absolute.lua" "http://127.0.0.1:$efd_port")
    after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    requests=$(echo "$out" | awk '/requests in/ {print $1}')
    rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
    p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
    peak=$(awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status")
    cpu=$(awk -v a="$before" -v b="$after" -v n="$requests" -v hz="$hz" 'BEGIN { printf "%.1f", (b - a) / hz * 1e6 / n }')
    echo "round $round, record $mode: $rps requests/s, p99 $p99, peak $peak MiB, engine CPU $cpu us per request"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
  done
done

#!/usr/bin/env bash
# The engine (efd.dll as the program loads it, with a hook that leaves no
# edit) under loads on loopback, against an nginx origin:
#   hold      10,000 kept-alive client connections open at once, a request on
#             each before and after they are all open;
#   soak      a steady mixed load for minutes, the engine's resident memory
#             read every minute;
#   download  1 GiB through the engine, its peak resident memory and speed;
#   loop      requests that lead back into the engine by resolved names, and a
#             burst: descriptors, memory and threads a minute later.
# Prints a table and, when all of these ran, writes it into README.md between
# the result markers. Further loads run only when named with --only (README.md
# is then left alone):
#   burst     1,000 requests at once while every hook call stalls, and 4,000
#             plain ones at once: the engine's threads; the stalled burst again
#             under a pids cgroup limit where one can be made;
#   noread    clients that ask for 16 MiB and never read: the engine's memory,
#             and the write time-out (shortened) closing them;
#   slow      a 1 byte/s upload and a chunked answer with a heartbeat every
#             20 s, both past the 120 s idle time-out (takes minutes);
#   idle      a local request on a new connection, in turn and in a burst,
#             with and without 8,000 idle connections held by another process;
#   pini      the built program started with p.ini a FIFO and a link to
#             /dev/zero, under Xvfb: time to its window, its memory.
#   longurl   the built program under Xvfb rewriting 1,000 requests with
#             60,000-byte URLs, each logged: time per request, its memory.
#   bench/reliability/run.sh [--only hold|soak|download|loop|burst|noread|slow|idle|pini|longurl]
#                            [--minutes N] [--connections N] [--rate requests/s]
#                            [--idle N]
# --idle changes the 8,000 idle connections of the idle load.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"

only=""
minutes=10
connections=10000
rate=1000
workers=32
idle_count=8000
while [[ $# -gt 0 ]]; do
  case "$1" in
    --only) only=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --idle) idle_count=$2; shift 2 ;;
    *) echo "usage: $0 [--only hold|soak|download|loop|burst|noread|slow|idle|pini|longurl] [--minutes N] [--connections N] [--rate requests/s] [--idle N]" >&2; exit 2 ;;
  esac
done
runs() { [[ -z "$only" || "$only" == "$1" ]]; }
named() { [[ "$only" == "$1" ]]; }  # the loads that run only when asked for

# Resident memory may grow by this much from minute 1 to the last minute of
# the soak. At 1,000 requests/s a leak of 8 bytes a request would pass it in
# ten minutes; an allocator settling its arenas stays well inside it.
soak_bound_mib=4
# Peak resident memory of the engine while 1 GiB streams through it.
download_bound_mib=100

# --- what the benchmark needs ------------------------------------------------
install_missing nginx:nginx-light curl:curl
nginx=$(command -v nginx || echo /usr/sbin/nginx)

cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default -j2 --target veltrox_engine bench_efd_host bench_load_client >/dev/null
efd="$root/build/support/efd.dll"
host="$root/build/bench/proxy/bench_efd_host"
client="$root/build/bench/reliability/bench_load_client"

# --- descriptors -------------------------------------------------------------
# Every client connection is two descriptors in the engine (the client's and
# the one to the origin while a request is under way), one in the client and
# one in nginx. Raise the soft limit to the hard one, and the hard one first
# when we may and it is too low for that.
needed=$((2 * connections + 1024))
hard=$(ulimit -Hn)
if [[ "$hard" != unlimited && "$hard" -lt "$needed" && $(id -u) -eq 0 ]]; then
  ulimit -Hn "$needed" 2>/dev/null || true
fi
ulimit -Sn "$(ulimit -Hn)"
fd_limit=$(ulimit -Sn)
[[ "$fd_limit" == unlimited ]] && fd_limit=1048576
if runs hold && [[ "$fd_limit" -lt "$needed" ]]; then
  echo "note: descriptor limit $fd_limit is below the $needed that $connections connections need" >&2
fi

make_work
pid=""  # the engine now running, if any
own_desktop "$work"
origin_port=$(port_without_443)
engine_port=$(port_without_443)
origin="127.0.0.1:$origin_port"

# --- the origin: nginx on loopback -------------------------------------------
mkdir -p "$work/www"
head -c 65536 /dev/zero | tr '\0' 'x' > "$work/www/64k"
truncate -s 1G "$work/www/1g"  # sparse: no disk, the same bytes every time
chmod 755 "$work/www"
chmod 644 "$work/www/64k" "$work/www/1g"
backlog=$(cat /proc/sys/net/core/somaxconn)
start_nginx "$work" "
  keepalive_timeout 600s;
  client_body_buffer_size 128k;
  server {
    listen $origin backlog=$backlog;
    root $work/www;
    location = /small { default_type text/plain; return 200 \"hello, world\\n\"; }
    location = /upload { default_type text/plain; return 200 \"stored\\n\"; }
  }" "worker_rlimit_nofile $fd_limit;" "worker_connections $fd_limit; multi_accept on;"
wait_port "$origin_port"

start_engine() {  # [--no-hook]: a fresh engine on $engine_port, its pid in $pid
  "$host" "$efd" "$engine_port" "$@" >/dev/null &
  pid=$!
  pids=("$pid")
  wait_port "$engine_port"
}
stop_engine() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
  pids=()
  # The port is free again before the next engine starts on it.
  for _ in $(seq 1 50); do (exec 3<>"/dev/tcp/127.0.0.1/$engine_port") 2>/dev/null || return 0; sleep 0.1; done
}
field() { awk -F= -v k="$1" '$1 == k { sub(/^[^=]*=/, ""); print; exit }' "$2"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

table="$work/table.md"
: > "$table"
echo "Run of $(date -u '+%Y-%m-%d %H:%M') UTC on $(nproc) cores (load average $(cut -d' ' -f1-3 /proc/loadavg)), descriptor limit $fd_limit, nginx $("$nginx" -v 2>&1 | sed 's/.*nginx\///') origin on loopback." >> "$table"
echo >> "$table"

# --- 1. many connections held at once ------------------------------------------
if runs hold; then
  declare -A progress
  {
    echo "Held connections: $connections client connections, at most 256 being opened at a time, one request each;"
    echo "all held open 2 s; then a second request on every one at once. Errors are non-200 answers and failed"
    echo "or lost connections."
    echo
    echo "| engine | connections held | first round s | first round requests/s | second round requests/s | RSS held MiB | peak RSS MiB | threads at peak | errors |"
    echo "|---|---|---|---|---|---|---|---|---|"
  } >> "$table"
  for variant in hook no-hook; do
    args=()
    label="efd.dll with the no-edit hook"
    if [[ $variant == no-hook ]]; then args=(--no-hook); label="efd.dll without a hook"; fi
    start_engine "${args[@]}"
    out="$work/hold-$variant.txt"
    "$client" hold "$engine_port" "$origin" "$pid" "$connections" 256 > "$out" 2> "$work/hold-$variant.err"
    stop_engine
    cat "$out" >&2
    echo "| $label | $(field held "$out") of $connections | $(field first_seconds "$out") | $(field first_rps "$out") | $(field second_rps "$out") | $(mib "$(field rss_held_kib "$out")") | $(mib "$(field hwm_kib "$out")") | $(field threads_peak "$out") | $(field errors "$out"): $(field error_causes "$out") |" >> "$table"
    progress[$variant]=$(field first_progress "$out")
  done
  {
    echo
    echo "Seconds until every further 1,000 connections had made their first request:"
    echo
    echo "- with the hook: ${progress[hook]}"
    echo "- without a hook: ${progress[no-hook]}"
    echo
  } >> "$table"
fi

# --- 2. the soak ---------------------------------------------------------------
if runs soak; then
  start_engine
  out="$work/soak.txt"
  "$client" soak "$engine_port" "$origin" "$pid" "$minutes" "$rate" "$workers" 60 > "$out"
  stop_engine
  cat "$out" >&2
  {
    echo "Soak: $minutes min at $rate requests/s planned over $workers client connections; of every 10 requests 7 small"
    echo "kept-alive, 1 on a new connection, 1 a 64 KiB download, 1 a 64 KiB upload. VmRSS of the engine at each minute:"
    echo
    echo "| minute | RSS MiB | threads | requests so far | errors so far |"
    echo "|---|---|---|---|---|"
    awk '/^sample=/ { sub(/^sample=/, ""); printf "| %s | %.1f | %s | %s | %s |\n", $1, $3 / 1024, $4, $5, $6 }' "$out"
    echo
    first=$(awk '/^sample=1 / { print $3 }' "$out")
    last=$(awk '/^sample=/ { v = $3 } END { print v }' "$out")
    growth=$(awk -v a="$first" -v b="$last" 'BEGIN { printf "%.1f", (b - a) / 1024 }')
    held=$(awk -v g="$growth" -v b="$soak_bound_mib" 'BEGIN { print (g <= b && g >= -b) ? "held" : "NOT held" }')
    echo "Requests: $(field requests "$out") in $(field seconds "$out") s, $(field rps "$out") requests/s;"
    echo "p50 $(field p50_ms "$out") ms, p99 $(field p99_ms "$out") ms; errors: $(field errors "$out") ($(field error_causes "$out"))."
    echo "Bound: resident memory at minute $minutes within $soak_bound_mib MiB of minute 1: moved $growth MiB, $held."
    echo
  } >> "$table"
fi

# --- 3. 1 GiB through the engine -------------------------------------------------
if runs download; then
  {
    echo "1 GiB download (sparse file from nginx, Content-Length known), curl writing to /dev/null:"
    echo
    echo "| path | what the engine does with the body | MiB/s (sum) | peak RSS MiB (VmHWM) | bytes each | status |"
    echo "|---|---|---|---|---|---|"
  } >> "$table"
  for variant in held held-x4 unreported no-hook direct; do
    url="http://$origin/1g"
    args=()
    case $variant in
      held) label="efd.dll with the no-edit hook"; what="reported: held up to the 16 MiB cap, then streamed" ;;
      held-x4) label="the same, 4 downloads at once"; what="each held up to the cap, then streamed" ;;
      unreported) label="efd.dll with the hook, URL with \"443\""; what="not reported: streamed"; url="$url?443" ;;
      no-hook) label="efd.dll without a hook"; what="streamed"; args=(--no-hook) ;;
      direct) label="direct (nginx itself)"; what="-" ;;
    esac
    proxy=()
    if [[ $variant != direct ]]; then
      start_engine "${args[@]}"
      proxy=(-x "http://127.0.0.1:$engine_port")
    fi
    copies=1
    [[ $variant == held-x4 ]] && copies=4
    downloads=()
    for i in $(seq 1 "$copies"); do
      curl -s -o /dev/null "${proxy[@]}" -w '%{http_code} %{size_download} %{speed_download}\n' "$url" > "$work/curl-$i.txt" &
      downloads+=($!)
    done
    wait "${downloads[@]}" || true
    code=$(cat "$work"/curl-*.txt | awk '{ print $1 }' | sort -u | tr '\n' ' ' | sed 's/ $//')
    size=$(cat "$work"/curl-*.txt | awk '{ print $2 }' | sort -u | tr '\n' ' ' | sed 's/ $//')
    speed=$(cat "$work"/curl-*.txt | awk '{ s += $3 } END { print s }')
    rm -f "$work"/curl-*.txt
    peak="-"
    if [[ $variant != direct ]]; then
      peak=$(mib "$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status")")
      stop_engine
      if [[ $copies -eq 1 ]]; then
        peak="$peak$(awk -v p="$peak" -v b="$download_bound_mib" 'BEGIN { print (p < b) ? "" : " (over the bound)" }')"
      fi
    fi
    echo "| $label | $what | $(awk -v s="$speed" 'BEGIN { printf "%.0f", s / 1048576 }') | $peak | $size | $code |" >> "$table"
  done
  echo >> "$table"
  echo "Bound: peak resident memory of the engine under $download_bound_mib MiB while 1 GiB streams through it (one download)." >> "$table"
fi

# --- 4. loops, and what a burst leaves behind --------------------------------------
if runs loop; then
  # The engine's localhost TLS endpoint is on 7777 unless that port is taken.
  tls_port=7777
  export VELTROX_BENCH_ROOT=1  # the endpoint answers only with a root to sign with
  snapshot() {  # descriptors, VmRSS MiB, threads of the engine
    echo "$(ls "/proc/$pid/fd" | wc -l) $(mib "$(awk '/VmRSS/ { print $2 }' "/proc/$pid/status")") $(awk '/Threads/ { print $2 }' "/proc/$pid/status")"
  }
  start_engine
  before=$(snapshot)
  # Sampled every half second while the loop requests run: the largest figures.
  echo "0 0" > "$work/loop.peak"
  ( peak_fd=0; peak_rss=0
    while kill -0 "$pid" 2>/dev/null && [[ ! -f "$work/loop.done" ]]; do
      read -r f r _ <<< "$(snapshot)"
      (( f > peak_fd )) && peak_fd=$f
      peak_rss=$(awk -v a="$peak_rss" -v b="$r" 'BEGIN { print (b > a) ? b : a }')
      echo "$peak_fd $peak_rss" > "$work/loop.peak"
      sleep 0.5
    done ) &
  sampler=$!
  python3 "$here/loop_requests.py" "$engine_port" "$tls_port" 30 16 > "$work/loop.txt"
  touch "$work/loop.done"
  wait "$sampler" || true
  read -r during_fd during_rss < "$work/loop.peak"
  sleep 60
  after=$(snapshot)
  cat "$work/loop.txt" >&2
  read -r b_fd b_rss _ <<< "$before"
  read -r a_fd a_rss _ <<< "$after"
  {
    echo "Loop requests: 16 workers for 30 s, each a new connection asking the engine for itself by a name only the"
    echo "resolver ties to this machine (127.1, 2130706433, 0, the host name) on its port and on the TLS endpoint $tls_port:"
    echo "absolute form, origin form, CONNECT, and inside TLS on the endpoint."
    echo
    echo "| requests | answers | descriptors before / peak during / 60 s after | RSS MiB before / peak during / 60 s after |"
    echo "|---|---|---|---|"
    echo "| $(field requests "$work/loop.txt") | $(field statuses "$work/loop.txt") | $b_fd / $during_fd / $a_fd | $b_rss / $during_rss / $a_rss |"
    echo
  } >> "$table"

  # The burst: many held connections through the hook, then a minute of rest.
  read -r _ rest_rss rest_threads <<< "$(snapshot)"
  burst=$(( connections < 5000 ? connections : 5000 ))
  "$client" hold "$engine_port" "$origin" "$pid" "$burst" 256 > "$work/burst.txt" 2> "$work/burst.err"
  peak_rss=$(mib "$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status")")
  sleep 60
  read -r _ after_rss after_threads <<< "$(snapshot)"
  stop_engine
  unset VELTROX_BENCH_ROOT
  {
    echo "Burst: $burst held connections through the hook (the hold load), then 60 s without load."
    echo
    echo "| RSS MiB before | peak RSS MiB | RSS MiB 60 s after | threads before / at peak / 60 s after | errors |"
    echo "|---|---|---|---|---|"
    echo "| $rest_rss | $peak_rss | $after_rss | $rest_threads / $(field threads_peak "$work/burst.txt") / $after_threads | $(field errors "$work/burst.txt") |"
    echo
    echo "Bound: 60 s after the burst, resident memory within 50 MiB of before it and the hook threads back at the 4 the pool keeps."
    echo
  } >> "$table"
fi

# --- 5. bursts: the hook pool's bound, also under a task limit -------------------
if named burst; then
  stall_ms=500   # every hook call of the stalled burst waits this long first
  pool_limit=256 # the hook pool's most threads (proxy/hook_pool.h)
  pids_max=64    # the task limit of the engine's cgroup, below the pool's limit
  # A pids cgroup for the engine: cgroup v1's pids hierarchy, or cgroup v2
  # where the pids controller is enabled for our group's children. Sets
  # $cgroup to the folder made, or leaves it empty with the reason in $no_cgroup.
  cgroup=""
  no_cgroup=""
  make_pids_cgroup() {
    local base="" mine
    if [[ -f /sys/fs/cgroup/pids/tasks ]]; then
      mine=$(awk -F: '$2 == "pids" { print $3 }' /proc/self/cgroup)
      base=/sys/fs/cgroup/pids${mine%/}
    elif [[ -f /sys/fs/cgroup/cgroup.controllers ]]; then
      mine=$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup)
      base=/sys/fs/cgroup${mine%/}
      grep -qw pids "$base/cgroup.subtree_control" 2>/dev/null || { no_cgroup="the pids controller is not enabled below $base"; return 0; }
    else
      no_cgroup="no pids cgroup hierarchy is mounted"; return 0
    fi
    local folder="$base/veltrox-bench-$$"
    if ! mkdir "$folder" 2>/dev/null || ! echo "$pids_max" > "$folder/pids.max" 2>/dev/null; then
      rmdir "$folder" 2>/dev/null || true
      no_cgroup="$base takes no new group from this user"; return 0
    fi
    cgroup=$folder
  }
  before_removing_work() { [[ -n "${cgroup:-}" ]] && rmdir "$cgroup" 2>/dev/null || true; }
  {
    echo "Bursts: every connection opened at once with one request, then a second request on all of them at once"
    echo "(the hold load with the whole count as its window). The engine's threads sampled every 100 ms; its fixed"
    echo "threads are those it has before its first request (the host's main thread and the engine's own)."
    echo
    echo "| load | threads at rest / at the peak | bound | answered 200 | rounds s | peak RSS MiB | errors | thread starts refused | engine alive after |"
    echo "|---|---|---|---|---|---|---|---|---|"
  } >> "$table"
  run_burst() {  # label connections stall-ms [cgroup folder]
    local label=$1 count=$2 stall=$3 group=${4:-} out="$work/burst-$2-$3${4:+-limited}.txt" rest refused="-" alive=no
    VELTROX_BENCH_HOOK_STALL_MS=$stall start_engine
    rest=$(awk '/^Threads/ { print $2 }' "/proc/$pid/status")
    [[ -n "$group" ]] && echo "$pid" > "$group/cgroup.procs"
    "$client" hold "$engine_port" "$origin" "$pid" "$count" "$count" > "$out" 2> "$out.err"
    kill -0 "$pid" 2>/dev/null && alive=yes
    [[ -n "$group" ]] && refused=$(awk '$1 == "max" { print $2 }' "$group/pids.events" 2>/dev/null || echo "?")
    stop_engine
    local bound=$((pool_limit + rest)) peak
    [[ -n "$group" ]] && bound=$pids_max
    peak=$(field threads_peak "$out")
    cat "$out" >&2
    echo "| $label | $rest / $peak | at most $bound: $( ((peak <= bound)) && echo held || echo NOT held) | $(( $(field first_ok "$out") + $(field second_ok "$out") )) of $((2 * count)) | $(field first_seconds "$out") + $(field second_seconds "$out") | $(mib "$(field hwm_kib "$out")") | $(field errors "$out"): $(field error_causes "$out") | $refused | $alive |" >> "$table"
  }
  run_burst "1,000 requests, every hook call stalled $stall_ms ms" 1000 "$stall_ms"
  run_burst "4,000 plain requests (the no-edit hook)" 4000 0
  make_pids_cgroup
  if [[ -n "$cgroup" ]]; then
    run_burst "1,000 requests stalled $stall_ms ms, engine in a pids cgroup, pids.max $pids_max" 1000 "$stall_ms" "$cgroup"
    rmdir "$cgroup" 2>/dev/null || true
    cgroup=""
  else
    echo "| the stalled burst under a task limit | not run: $no_cgroup | | | | | | | |" >> "$table"
  fi
  {
    echo
    echo "Bound: the engine's threads at most the pool's $pool_limit and its fixed threads; under the cgroup, at most"
    echo "pids.max. Thread starts refused: the cgroup's count of tasks it refused (pids.events)."
    echo
  } >> "$table"
fi

# --- 6. clients that never read ----------------------------------------------------
if named noread; then
  truncate -s 16M "$work/www/16m"
  chmod 644 "$work/www/16m"
  # The write time-out is the engine's idle time-out (VELTROX_IDLE_TIMEOUT_MS,
  # 120 s unless set); shortened here so that the run takes seconds.
  write_timeout_ms=10000
  budget_mib=256   # Settings::heldBodiesLimit
  memory_max_mib=900
  noread_bound_mib=$((budget_mib + 64))
  cgroup=""
  make_memory_cgroup() {  # sets $cgroup to a memory cgroup limited to $memory_max_mib, where one can be made
    local base="" mine folder=""
    if [[ -f /sys/fs/cgroup/memory/tasks ]]; then
      mine=$(awk -F: '$2 == "memory" { print $3 }' /proc/self/cgroup)
      base=/sys/fs/cgroup/memory${mine%/}
      folder="$base/veltrox-bench-$$"
      mkdir "$folder" 2>/dev/null && echo $((memory_max_mib << 20)) > "$folder/memory.limit_in_bytes" 2>/dev/null &&
        cgroup=$folder && return 0
    elif [[ -f /sys/fs/cgroup/cgroup.controllers ]]; then
      mine=$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup)
      base=/sys/fs/cgroup${mine%/}
      folder="$base/veltrox-bench-$$"
      grep -qw memory "$base/cgroup.subtree_control" 2>/dev/null && mkdir "$folder" 2>/dev/null &&
        echo $((memory_max_mib << 20)) > "$folder/memory.max" 2>/dev/null && cgroup=$folder && return 0
    fi
    [[ -n "$folder" ]] && rmdir "$folder" 2>/dev/null || true
  }
  before_removing_work() { [[ -n "${cgroup:-}" ]] && rmdir "$cgroup" 2>/dev/null || true; }
  {
    echo "Clients that never read: each asks for a 16 MiB body (Content-Length known, within the 16 MiB cap of one held"
    echo "body) and reads nothing. Write time-out shortened to $((write_timeout_ms / 1000)) s for the run (VELTROX_IDLE_TIMEOUT_MS=$write_timeout_ms in the"
    echo "engine's environment). Sampled every 200 ms until the engine had no connection with them left; then each"
    echo "client read what it was still given: \"cut\" is a body that ended short, with the connection."
    echo
    echo "| clients | RSS MiB before / peak sampled / VmHWM | bound | connections at most | all closed after s | cut / whole / still open | next request | OOM kills | engine alive |"
    echo "|---|---|---|---|---|---|---|---|---|"
  } >> "$table"
  run_noread() {  # clients [memory cgroup folder]
    local count=$1 group=${2:-} out="$work/noread-$1.txt" alive=no kills="-" label="$1"
    VELTROX_IDLE_TIMEOUT_MS=$write_timeout_ms start_engine
    if [[ -n "$group" ]]; then echo "$pid" > "$group/cgroup.procs"; label="$count, engine limited to $memory_max_mib MiB"; fi
    "$client" noread "$engine_port" "$origin" "$pid" "$count" /16m $((16 << 20)) 120 > "$out"
    kill -0 "$pid" 2>/dev/null && alive=yes
    if [[ -n "$group" ]]; then
      kills=$(cat "$group/memory.oom_control" "$group/memory.events" 2>/dev/null | awk '$1 == "oom_kill" { print $2; exit }' || true)
    fi
    stop_engine
    cat "$out" >&2
    local hwm; hwm=$(mib "$(field hwm_kib "$out")")
    echo "| $label | $(mib "$(field rss_before_kib "$out")") / $(mib "$(field rss_peak_kib "$out")") / $hwm | under $noread_bound_mib MiB: $(awk -v h="$hwm" -v b="$noread_bound_mib" 'BEGIN { print (h < b) ? "held" : "NOT held" }') | $(field connections_peak "$out") | $(field closed_after_s "$out") | $(field cut "$out") / $(field whole "$out") / $(field still_open "$out") | $(field control "$out") | ${kills:-0} | $alive |" >> "$table"
  }
  run_noread 60
  make_memory_cgroup
  if [[ -n "$cgroup" ]]; then
    run_noread 70 "$cgroup"
    rmdir "$cgroup" 2>/dev/null || true
    cgroup=""
  else
    run_noread 70
  fi
  {
    echo
    echo "Bound: the engine's peak resident memory (VmHWM) under the held budget ($budget_mib MiB) and 64 MiB, where"
    echo "holding every body would take 60 x 16 MiB = 960 MiB. All closed after: seconds from the last request sent."
    echo
  } >> "$table"
fi

# --- 7. slow but steady peers --------------------------------------------------------
if named slow; then
  slow_seconds=135
  start_engine
  out="$work/slow.txt"
  "$client" slow "$engine_port" - "$pid" "$slow_seconds" 20 > "$out"
  stop_engine
  cat "$out" >&2
  answer() { local f; f=$(field "$1_failure" "$out"); echo "$(field "$1_status" "$out")$([[ $f == none ]] || echo ", $f")"; }
  verdict() { [[ $(field "$1_status" "$out") == 200 ]] && awk -v s="$(field "$1_seconds" "$out")" 'BEGIN { exit !(s > 120) }' && echo "not cut" || echo "CUT"; }
  {
    echo "Slow but steady, through the engine with its hook (idle time-out 120 s, as shipped), from an origin of the"
    echo "client's own on loopback:"
    echo
    echo "| what | answer | after s | what the origin answered | bound: 200 after more than 120 s |"
    echo "|---|---|---|---|---|"
    echo "| upload of $slow_seconds bytes, one a second (Content-Length known) | $(answer upload) | $(field upload_seconds "$out") | $(field upload_body "$out") | $(verdict upload) |"
    echo "| chunked answer, a heartbeat every 20 s for $slow_seconds s | $(answer beats) | $(field beats_seconds "$out") | $(field beats_body "$out") | $(verdict beats) |"
    echo
  } >> "$table"
fi

# --- 8. a local request among many idle connections --------------------------------------
if named idle; then
  in_turn=1000
  idle_burst=3000
  start_engine
  "$client" latency "$engine_port" "$origin" "$pid" "$in_turn" "$idle_burst" > "$work/latency-none.txt"
  none_fds=$(ls "/proc/$pid/fd" | wc -l)
  # The idle connections belong to another process, as another program's would.
  "$client" idle "$engine_port" "$origin" "$pid" "$idle_count" 120 > "$work/idle.txt" &
  idler=$!
  pids+=("$idler")
  for _ in $(seq 1 600); do grep -q '^held=' "$work/idle.txt" && break; sleep 0.2; done
  held_fds=$(ls "/proc/$pid/fd" | wc -l)
  "$client" latency "$engine_port" "$origin" "$pid" "$in_turn" "$idle_burst" > "$work/latency-held.txt"
  kill "$idler" 2>/dev/null || true
  wait "$idler" 2>/dev/null || true
  stop_engine
  cat "$work"/latency-*.txt "$work/idle.txt" >&2
  # A local request with the idle connections held: p50 under 1 ms and p99
  # under 5 ms one after another (0.3 and 3 ms with nothing else open on this
  # machine), and none of the burst lost.
  idle_row() {  # label file descriptors
    local verdict
    verdict=$(awk -v a="$(field in_turn_p50_ms "$2")" -v b="$(field in_turn_p99_ms "$2")" -v e="$(field in_turn_errors "$2")" \
      -v l="$(field burst_errors "$2")" 'BEGIN { print (a < 1 && b < 5 && e == 0 && l == 0) ? "held" : "NOT held" }')
    echo "| $1 | $3 | $(field in_turn_p50_ms "$2") / $(field in_turn_p99_ms "$2") | $(field in_turn_errors "$2") | $(field burst_ok "$2") of $idle_burst in $(field burst_seconds "$2") s | $(field burst_p50_ms "$2") / $(field burst_p99_ms "$2") | $(field burst_errors "$2"): $(field burst_error_causes "$2") | $verdict |"
  }
  {
    echo "A local request on a connection of its own (GET of 13 bytes; the engine names the program behind every new"
    echo "loopback connection): $in_turn one after another, then $idle_burst at once (a step over 10 s counts as lost); first on"
    echo "an engine with nothing else open, then with $idle_count idle kept-alive connections held by another process"
    echo "($(field held "$work/idle.txt") held, opened in $(field seconds_to_open "$work/idle.txt") s)."
    echo
    echo "| idle connections | engine descriptors | in turn p50 / p99 ms | in turn errors | burst answered | burst p50 / p99 ms | burst errors | bound |"
    echo "|---|---|---|---|---|---|---|---|"
    idle_row none "$work/latency-none.txt" "$none_fds"
    idle_row "$idle_count" "$work/latency-held.txt" "$held_fds"
    echo
  } >> "$table"
fi

# --- 9. p.ini that is no regular file ------------------------------------------------------
if named pini; then
  install_missing Xvfb:xvfb xdotool:xdotool xclip:xclip
  cmake --build --preset default -j2 --target veltrox >/dev/null
  program="$root/build/bin/veltrox"
  Xvfb -displayfd 1 -screen 0 1024x600x24 -nolisten tcp -noreset > "$work/display" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 1 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
  export DISPLAY=":$(head -1 "$work/display")"
  own_network=(--net)
  [[ $(id -u) -eq 0 ]] || own_network=(--user --map-root-user --net)
  {
    echo "The built program started from a folder of its own under Xvfb, in a network namespace of its own (the"
    echo "log's clock is unreachable there, so its lines carry the clock's fallback date), with p.ini made as below; the log box read"
    echo "through the clipboard 2 s after the window showed (its line about p.ini, or the last line)."
    echo
    echo "| p.ini | window shown after s | peak RSS MiB (VmHWM) | the log | p.ini afterwards | bound |"
    echo "|---|---|---|---|---|---|"
  } >> "$table"
  for kind in regular fifo zero; do
    dir="$work/pini-$kind"
    mkdir -p "$dir/home"
    cp "$program" "$dir/veltrox"
    case $kind in
      regular) printf '[user]\r\ndata=http://a/1----http://r/1|\r\n' > "$dir/p.ini"; label="a regular file, one rule" ;;
      fifo) mkfifo "$dir/p.ini"; label="a FIFO" ;;
      zero) ln -s /dev/zero "$dir/p.ini"; label="a link to /dev/zero" ;;
    esac
    made=$(stat -c %F "$dir/p.ini")
    started=$(date +%s.%N)
    # In a network namespace of its own (no interface up): the log's clock
    # asks its site on the internet, and nothing here may leave the machine.
    # The display is reached through its socket file.
    (cd "$dir" && HOME="$dir/home" XDG_DATA_HOME="$dir/home/data" XDG_CONFIG_HOME="$dir/home/config" \
       GSETTINGS_BACKEND=keyfile exec unshare "${own_network[@]}" ./veltrox >/dev/null 2>"$dir/stderr.txt") &
    program_pid=$!
    pids+=("$program_pid")
    window=""
    for _ in $(seq 1 300); do
      window=$(xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null | head -1 || true)
      [[ -n "$window" ]] && break
      sleep 0.05
    done
    shown=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
    line="-"
    if [[ -n "$window" ]]; then
      sleep 2
      eval "$(xdotool getwindowgeometry --shell "$window")"
      # The log box is at (8, 256), 608 x 160, in the window.
      xdotool mousemove $((X + 300)) $((Y + 330)) click 1
      sleep 0.2
      xdotool key ctrl+a ctrl+c
      sleep 0.3
      line=$(xclip -o -selection clipboard 2>/dev/null | tr -d '\r' | { grep 'p\.ini' || true; } | tail -n 1)
      [[ -n "$line" ]] || line=$(xclip -o -selection clipboard 2>/dev/null | tr -d '\r' | tail -n 1)
    else
      shown="no window within $(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }') s"
    fi
    peak=$(mib "$(awk '/VmHWM/ { print $2 }' "/proc/$program_pid/status" 2>/dev/null || echo 0)")
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
    # The window within 2 s, a FIFO or device named in the log, p.ini as it was.
    after=$(stat -c %F "$dir/p.ini")
    verdict="NOT held"
    if [[ -n "$window" ]] && awk -v s="$shown" 'BEGIN { exit !(s < 2) }' && [[ "$after" == "$made" ]] &&
       { [[ $kind == regular ]] || [[ "$line" == *"p.ini 不是普通文件"* ]]; }; then
      verdict=held
    fi
    echo "| $label | $shown | $peak | ${line//|/\\|} | $after | $verdict |" >> "$table"
  done
  echo >> "$table"
fi

# --- 10. rewritten requests with very long URLs ----------------------------------------
if named longurl; then
  install_missing Xvfb:xvfb xdotool:xdotool xclip:xclip ip:iproute2
  cmake --build --preset default -j2 --target veltrox >/dev/null
  long_count=1000
  long_bytes=60000
  Xvfb -displayfd 1 -screen 0 1024x600x24 -nolisten tcp -noreset > "$work/display" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 1 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
  export DISPLAY=":$(head -1 "$work/display")"
  dir="$work/longurl"
  mkdir -p "$dir/home"
  cp "$root/build/bin/veltrox" "$dir/veltrox"
  printf '[user]\r\ndata=http://127.0.0.1:8001/api/*----http://127.0.0.1:8002/v1/*|\r\n' > "$dir/p.ini"
  printf '127.0.0.1 localhost www.baidu.com\n' > "$dir/hosts"
  own_network=(--net --mount)
  [[ $(id -u) -eq 0 ]] || own_network=(--user --map-root-user --net --mount)
  out="$work/longurl.txt"
  # In network and mount namespaces of its own: the log's clock (www.baidu.com)
  # and the rule's target are the script's servers there; nothing leaves the machine.
  HOME="$dir/home" XDG_DATA_HOME="$dir/home/data" XDG_CONFIG_HOME="$dir/home/config" GSETTINGS_BACKEND=keyfile \
    unshare "${own_network[@]}" python3 "$here/long_urls.py" "$dir" "$long_count" "$long_bytes" > "$out"
  cat "$out" >&2
  {
    echo "The built program under Xvfb, in a network namespace of its own where its clock answers at once, with the"
    echo "prefix rule \`http://127.0.0.1:8001/api/*\` -> \`http://127.0.0.1:8002/v1/*\` and its service started: $long_count"
    echo "requests, one after another, each with a URL of $long_bytes bytes under the rule (each rewritten and logged)."
    echo
    echo "| requests | mean ms per request | p50 / p99 ms | requests/s | program RSS before / after MiB | VmHWM MiB | failed | lines in the box | last line as shown (characters) |"
    echo "|---|---|---|---|---|---|---|---|---|"
    echo "| $long_count | $(field mean_ms "$out") | $(field p50_ms "$out") / $(field p99_ms "$out") | $(field requests_per_s "$out") | $(mib "$(field rss_before_kib "$out")") / $(mib "$(field rss_after_kib "$out")") | $(mib "$(field hwm_kib "$out")") | $(field failed "$out") | $(field box_lines "$out") | $(field last_line_chars "$out") |"
    echo
    echo "Each further tenth of the requests: mean ms per request, and the program's RSS after it:"
    echo
    echo "| requests so far | mean ms | RSS MiB |"
    echo "|---|---|---|"
    awk '/^sample=/ { sub(/^sample=/, ""); printf "| %s | %s | %.1f |\n", $1, $2, $3 / 1024 }' "$out"
    echo
  } >> "$table"
fi

cat "$table"

readme="$here/README.md"
if [[ -z "$only" ]] && grep -q '<!-- results -->' "$readme"; then
  awk -v table="$table" '
    /<!-- results -->/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
    /<!-- \/results -->/ { skip = 0 }
    !skip { print }' "$readme" > "$readme.new" && mv "$readme.new" "$readme"
fi

# Pieces the benchmark scripts share: . "$(dirname "$0")/../lib.sh"
# sets `here` (the script's folder) and `root` (the tree's top).

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)

# Installs, from Debian, the package of every command not found:
#   install_missing wrk:wrk nginx:nginx-light ...
install_missing() {
  local need=() pair
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null || [[ -x "/usr/sbin/${pair%%:*}" ]] || need+=("${pair#*:}")
  done
  if [[ ${#need[@]} -gt 0 ]]; then
    "${sudo[@]}" apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  fi
}

# Waits up to 20 s for something to listen on a loopback port.
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on $1" >&2
  return 1
}

# A free loopback port.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A free port whose number holds no "443": the engine leaves sessions whose
# URL holds "443" unreported, and the benchmarks measure reported ones.
port_without_443() { local p; while p=$(free_port); [[ $p == *443* ]]; do :; done; echo "$p"; }

# A desktop of the benchmark's own under `work`: the engine finds no system
# proxy to chain to and touches no trust store of the user's.
own_desktop() {  # work
  export HOME=$1/home XDG_DATA_HOME=$1/data XDG_CONFIG_HOME=$1/config GSETTINGS_BACKEND=memory
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
  unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY
}

# nginx on loopback with its files in `work`: one worker, no access log,
# connections kept for a million requests, around the directives and server
# blocks given for its http block. `main` adds lines to the main context,
# `events` replaces the events block's content. $nginx names the binary.
start_nginx() {  # work http [main] [events]
  local work=$1 http=$2 main=${3:-} events=${4:-"worker_connections 4096;"}
  mkdir -p "$work/nginx"
  cat > "$work/nginx.conf" <<CONF
worker_processes 1;
$main
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { $events }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  keepalive_requests 1000000;
$http
}
CONF
  "${nginx:-nginx}" -c "$work/nginx.conf"
}

# The run's scratch folder in $work, open to nginx's workers (they run as
# another user). At the script's exit the processes in `pids` and the nginx of
# `work` are ended, the script's own `before_removing_work` runs when it has
# one, and the folder goes.
make_work() {
  work="$(mktemp -d)"
  chmod 755 "$work"
  pids=()
  trap 'stop_started; if declare -F before_removing_work >/dev/null; then before_removing_work; fi; rm -rf "$work"' EXIT
}

# For a script's exit: ends the processes in `pids` and the nginx of `work`.
stop_started() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -f "$work/nginx.pid" ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.5
}

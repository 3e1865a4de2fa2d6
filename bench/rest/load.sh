#!/usr/bin/env bash
# The hello callback and the index page under several loads, against nginx in
# the same round: wrk -t2 for 10 s at -c16, -c64 and -c256 with kept-alive
# connections and at -c16 with "Connection: close", against the host's
# /scripts/hello/ping (a script callback answering "ok") and nginx's
# content_by_lua_block answering "ok" (2 workers), then the host's index page
# against nginx's `return 200`. The host runs with max_clients 200, so that
# 256 connections fit in twice its limit. Prints requests per second, p99
# latency, and the ratio to nginx; with `perf` installed, also CPU time and
# context switches per request of both servers at -c16 kept-alive.
#
#   bench/rest/load.sh [rounds, default 3]
#
# Installs wrk, nginx-light and libnginx-mod-http-lua when they are missing.
# Expects a built tree (scripts/build).
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds="${1:-3}"
binary="$PWD/build/quorlane"
[ -x "$binary" ] || { echo "build first: scripts/build" >&2; exit 1; }

source bench/wrk-support.sh
install_missing wrk nginx-light libnginx-mod-http-lua

work="$(mktemp -d)"
host_pid=""
cleanup() {
  # "q" on its standard input stops the host.
  { echo q >&3; exec 3>&-; } 2>/dev/null || true
  [ -n "$host_pid" ] && wait "$host_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

qrl_port="$(free_port)"
nginx_port="$(free_port)"
write_hello_host "$work" "$qrl_port" 'scripts.max_clients = 200'
mkfifo "$work/stdin"
(cd "$work" && exec "$binary" -cfg etc/config.lua <stdin >host.out 2>&1) &
host_pid=$!
exec 3>"$work/stdin"
start_nginx "$work" "$nginx_port" 'location /scripts/hello/ping {
      content_by_lua_block { ngx.header["Content-Type"] = "text/plain"; ngx.print("ok") }
    }
    location = / { return 200 "ok"; }' ndk_http_module.so ngx_http_lua_module.so 3>&-

qrl="http://127.0.0.1:$qrl_port"
nginx="http://127.0.0.1:$nginx_port"
for url in "$qrl/scripts/hello/ping" "$nginx/scripts/hello/ping"; do
  await_ok "$url" "$work/host.out"
done

# measure URL CONNECTIONS [wrk options...]: "requests/s p99" of one wrk run.
measure() {
  local url="$1" connections="$2" output
  shift 2
  output="$(wrk -t2 -c"$connections" -d10s --latency "$@" "$url")"
  if grep -qE "Socket errors|Non-2xx" <<<"$output"; then
    echo "wrk reported errors for $url -c$connections $*:" >&2
    grep -E "Socket errors|Non-2xx" <<<"$output" >&2
  fi
  awk '/Requests\/sec/ { rate = $2 } /^ +99%/ { p99 = $2 } END { printf "%.0f %s", rate, p99 }' <<<"$output"
}

# compare LABEL QRL_URL NGINX_URL CONNECTIONS [wrk options...]: one table row.
compare() {
  local label="$1" ours="$2" theirs="$3" connections="$4" a b
  shift 4
  read -r a a99 <<<"$(measure "$ours" "$connections" "$@")"
  read -r b b99 <<<"$(measure "$theirs" "$connections" "$@")"
  echo "| $round | $label | $a | $a99 | $b | $b99 | $((100 * a / b)) % |"
}

echo "| round | load | Quorlane req/s | p99 | nginx req/s | p99 | ratio |"
echo "|---|---|---|---|---|---|---|"
close=(-H "Connection: close")
for round in $(seq "$rounds"); do
  for connections in 16 64 256; do
    compare "callback -c$connections" "$qrl/scripts/hello/ping" "$nginx/scripts/hello/ping" "$connections"
  done
  compare "callback -c16 close" "$qrl/scripts/hello/ping" "$nginx/scripts/hello/ping" 16 "${close[@]}"
  compare "index page -c16" "$qrl/" "$nginx/" 16
  compare "index page -c16 close" "$qrl/" "$nginx/" 16 "${close[@]}"
done

command -v perf >/dev/null || exit 0
# per_request PIDS URL: "CPU µs and context switches per request" over a -c16 run.
per_request() {
  local pids="$1" url="$2" stat requests
  perf stat -x, -e task-clock,context-switches -p "$pids" -o "$work/perf.txt" -- sleep 10 &
  local perf_pid=$!
  requests="$(wrk -t2 -c16 -d10s "$url" | awk '/requests in/ { print $1 }')"
  wait "$perf_pid"
  stat="$(cat "$work/perf.txt")"
  awk -F, -v n="$requests" '/task-clock/ { cpu = $1 } /context-switches/ { cs = $1 }
    END { printf "%.1f µs, %.2f switches", 1000 * cpu / n, cs / n }' <<<"$stat"
}
nginx_pids="$(pgrep -d, -P "$(cat "$work/nginx.pid")")"
echo
echo "per request at -c16 kept-alive: Quorlane $(per_request "$host_pid" "$qrl/scripts/hello/ping");" \
  "nginx workers $(per_request "$nginx_pids" "$nginx/scripts/hello/ping")"

#!/usr/bin/env bash
# HTTP server throughput: wrk -t2 -c16 -d10s against the server's built-in
# /ping handler (answers "ok"; build/tests/httpserver/http_test_server) and
# against Debian's nginx answering `return 200 "ok"`, in the same run, with
# kept-alive connections and with "Connection: close". Each round measures
# both servers in both modes; the figures are requests per second.
#
#   bench/httpserver/run.sh [rounds, default 3]
#
# Installs wrk and nginx-light when they are missing (the benchmark's own
# needs; building and testing do not use them). Expects a built tree
# (scripts/build).
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds="${1:-3}"
server_binary=build/tests/httpserver/http_test_server
[ -x "$server_binary" ] || { echo "build first: scripts/build" >&2; exit 1; }

source bench/wrk-support.sh
install_missing wrk nginx-light

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true  # the end of its input stops the server
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

qrl_port="$(free_port)"
nginx_port="$(free_port)"

# The host's default of 8 clients allows 16 connections: just wrk's 16,
# which is enough (a closed connection stops counting as it closes); 64
# keeps the figures comparable with the earlier runs below.
mkfifo "$work/stdin"
"$server_binary" "$qrl_port" 64 <"$work/stdin" >"$work/server.out" &
server_pid=$!
exec 3>"$work/stdin"

start_nginx "$work" "$nginx_port" 'location = /static { return 200 "ok"; }' 3>&-

for _ in $(seq 100); do
  grep -q "listening on" "$work/server.out" 2>/dev/null && break
  sleep 0.05
done

echo "| round | mode | Quorlane (req/s) | nginx (req/s) | ratio |"
echo "|---|---|---|---|---|"
for round in $(seq "$rounds"); do
  for mode in keep-alive close; do
    header=()
    [ "$mode" = close ] && header=(-H "Connection: close")
    qrl="$(rate "${header[@]}" "http://127.0.0.1:$qrl_port/ping")"
    ref="$(rate "${header[@]}" "http://127.0.0.1:$nginx_port/static")"
    echo "| $round | $mode | $qrl | $ref | $((100 * qrl / ref)) % |"
  done
done

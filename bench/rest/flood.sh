#!/usr/bin/env bash
# A flood of connections against a small client limit: wrk -t2 -c512 for 60 s
# against the hello callback of a host with max_clients 8, so that it serves
# 16 connections at once and closes the others as they come. Reports what wrk
# got (requests answered, socket errors), what the host counted (requests
# answered, from /metrics), the refusal lines in its log with the refusals
# they count (those after the last line are not counted yet), its log size, and
# how long a normal request takes right after the flood.
#
#   bench/rest/flood.sh [seconds, default 60] [connections, default 512]
#
# Installs wrk when it is missing. Expects a built tree (scripts/build).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-60}"
connections="${2:-512}"
binary="$PWD/build/quorlane"
[ -x "$binary" ] || { echo "build first: scripts/build" >&2; exit 1; }

source bench/wrk-support.sh
install_missing wrk

work="$(mktemp -d)"
host_pid=""
cleanup() {
  # "q" on its standard input stops the host.
  { echo q >&3; exec 3>&-; } 2>/dev/null || true
  [ -n "$host_pid" ] && wait "$host_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

port="$(free_port)"
url="http://127.0.0.1:$port/scripts/hello/ping"
write_hello_host "$work" "$port" 'scripts.max_clients = 8' 'scripts.log_publish_directory = "logs"' \
  'scripts.log_publish_level = "INFO"' 'scripts.script_resource_enable_rest_services = "true"'
mkfifo "$work/stdin"
(cd "$work" && exec "$binary" -cfg etc/config.lua <stdin >host.out 2>&1) &
host_pid=$!
exec 3>"$work/stdin"

await_ok "$url" "$work/host.out"

# Requests the host answered with 2xx so far, over all handlers.
answered_by_host() {
  curl -s "http://127.0.0.1:$port/metrics" |
    awk '/^quorlane_http_requests_total\{.*code="2xx"/ { sum += $NF } END { printf "%d", sum }'
}

before="$(answered_by_host)"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
output="$(wrk -t2 -c"$connections" -d"${seconds}s" "$url")"
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"
after_flood="$(curl -s -o /dev/null -w '%{http_code} in %{time_total} s' --max-time 10 "$url" || true)"
# Less the /metrics request before the flood and the request after it.
host_answered=$(($(answered_by_host) - before - 2))
sleep 1  # the log is written asynchronously
refusal_lines="$(cat "$work"/logs/*.log | grep -c '^\[WARN \].*abort' || true)"
# Each "critical number" line stands for one refusal; a line about further ones gives their number.
refusals_logged="$(cat "$work"/logs/*.log | awk '/^\[WARN \].*critical number of clients/ { n++ }
  /^\[WARN \].*more connections were aborted/ { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+$/) { n += $i; break } }
  END { printf "%d", n }')"
log_bytes="$(cat "$work"/logs/*.log | wc -c)"

echo "$output" | sed -n '/requests in/p; /Socket errors/p; /Non-2xx/p'
echo
echo "| seconds | connections | answered (wrk) | answered (host) | socket errors | refusal lines in the log | refusals they count | log size | request after the flood | load average before / after |"
echo "|---|---|---|---|---|---|---|---|---|---|"
requests="$(awk '/requests in/ { print $1 }' <<<"$output")"
errors="$(awk -F'Socket errors: ' 'NF > 1 { print $2 }' <<<"$output")"
echo "| $seconds | $connections | $requests | $host_answered | ${errors:-none} | $refusal_lines | $refusals_logged | $log_bytes bytes | $after_flood | $load_before / $load_after |"

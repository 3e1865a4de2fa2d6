#!/usr/bin/env bash
# Edge-server calls: one script making sequential cv_rap.sendMessage calls to
# Debian's nginx on loopback standing in for the edge server (it answers
# every POST /messages with 200), beside curl making the same number of form
# POSTs in one process, one at a time and without connection reuse (every
# call of the script opens its own connection), in the same run. Figures are
# calls per second; the script's time runs from its first to its last log
# line.
#
#   bench/rap/run.sh [rounds, default 3] [calls, default 2000]
#
# Installs nginx-light and curl when they are missing. Expects a built tree
# (scripts/build).
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds="${1:-3}"
count="${2:-2000}"
binary="$PWD/build/quorlane"
[ -x "$binary" ] || { echo "build first: scripts/build" >&2; exit 1; }

source bench/wrk-support.sh
install_missing nginx-light curl

work="$(mktemp -d)"
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

edge_port="$(free_port)"
start_nginx "$work" "$edge_port" 'location = /messages { return 200 ""; }'

cat >"$work/send.lua" <<'LUA'
local count = tonumber(p_data.count)
log.info("bench", "start")
for i = 1, count do
  local result, text = cv_rap.sendMessage("operator@edge.example", "reading " .. i, "agent7@edge.example")
  if result ~= 0 then log.error("bench", "status %s %s", tostring(result), tostring(text)) end
end
log.info("bench", "done")
while p_data.run do cv_utils.psleep(1000) end
LUA

# Runs a host whose script makes `count` calls; prints the calls per second.
host_rate() {
  local dir="$work/host"
  rm -rf "$dir"
  mkdir -p "$dir/etc/scripts"
  cp "$work/send.lua" "$dir/etc/scripts/"
  cat >"$dir/etc/config.lua" <<CONFIG
scripts.script_resource_host = "localhost"
scripts.script_resource_port = $(free_port)
scripts.script_resource_ssl = "false"
scripts.script_resource_authenticate = "false"
scripts.log_publish_directory = "logs"
scripts.log_publish_level = "INFO"
scripts.script_directory = "etc/scripts"
scripts.rap_host = "127.0.0.1"
scripts.rap_port = $edge_port
scripts.send = { file = "send.lua", count = $count }
CONFIG
  mkfifo "$dir/stdin"
  (cd "$dir" && exec "$binary" -cfg etc/config.lua <stdin >/dev/null 2>&1) &
  local pid=$!
  exec 4>"$dir/stdin"
  for _ in $(seq 6000); do
    grep -q 'bench: done' "$dir"/logs/*.log 2>/dev/null && break
    sleep 0.05
  done
  echo q >&4
  exec 4>&-
  wait "$pid" || true
  if grep -q 'bench: status' "$dir"/logs/*.log; then echo "failed calls:" >&2; grep 'bench: status' "$dir"/logs/*.log | head -3 >&2; fi
  cat "$dir"/logs/*.log | python3 -c '
import re, sys
from datetime import datetime
times = {}
for line in sys.stdin:
    m = re.search(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) bench: (start|done)", line)
    if m:
        times[m.group(2)] = datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S,%f")
print("%.0f" % (int(sys.argv[1]) / (times["done"] - times["start"]).total_seconds()))
' "$count"
}

curl_rate() {
  local start end
  start="$(date +%s.%N)"
  curl -s --no-progress-meter -o /dev/null --parallel --parallel-max 1 -H 'Connection: close' \
    -d 'body=reading+1&from=agent7%40edge.example&to=operator%40edge.example' \
    "http://127.0.0.1:$edge_port/messages?[1-$count]"
  end="$(date +%s.%N)"
  python3 -c "print('%.0f' % ($count / ($end - $start)))"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| round | curl (POST/s) | sendMessage (calls/s) | sendMessage / curl |"
echo "|---|---|---|---|"
for round in $(seq "$rounds"); do
  c="$(curl_rate)"
  one="$(host_rate)"
  python3 -c "print('| $round | $c | $one | %.0f %% |' % (100 * $one / $c))"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

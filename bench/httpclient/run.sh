#!/usr/bin/env bash
# HTTP client throughput: one script making 2,000 sequential GETs of a small
# file from Debian's nginx on loopback, beside curl fetching the same 2,000
# URLs in one process, one at a time and without connection reuse (as the
# scripts do: every request carries "Connection: close"), in the same run;
# then eight scripts fetching 2,000 each at once. Figures are requests per
# second; a script's time runs from its first to its last log line.
#
#   bench/httpclient/run.sh [rounds, default 3] [requests, default 2000]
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

nginx_port="$(free_port)"
mkdir -p "$work/www"
printf 'small file\n' >"$work/www/small.txt"
start_nginx "$work" "$nginx_port" "root $work/www;"

cat >"$work/fetch.lua" <<LUA
local count = tonumber(p_data.count)
log.info("bench", "start")
for i = 1, count do
  local _, status = cv_http.get("127.0.0.1", $nginx_port, "/small.txt")
  if status ~= 200 then log.error("bench", "status %d", status) end
end
log.info("bench", "done")
while p_data.run do cv_utils.psleep(1000) end
LUA

# Runs a host with `scripts` scripts of `count` GETs each until all are done;
# prints the requests per second over all of them.
host_rate() {
  local scripts="$1" dir="$work/host" i
  rm -rf "$dir"
  mkdir -p "$dir/etc/scripts"
  cp "$work/fetch.lua" "$dir/etc/scripts/"
  {
    echo "scripts.script_resource_host = \"localhost\""
    echo "scripts.script_resource_port = $(free_port)"
    echo "scripts.script_resource_ssl = \"false\""
    echo "scripts.script_resource_authenticate = \"false\""
    echo "scripts.log_publish_directory = \"logs\""
    echo "scripts.log_publish_level = \"INFO\""
    echo "scripts.script_directory = \"etc/scripts\""
    for i in $(seq "$scripts"); do echo "scripts.fetch$i = { file = \"fetch.lua\", count = $count }"; done
  } >"$dir/etc/config.lua"
  mkfifo "$dir/stdin"
  (cd "$dir" && exec "$binary" -cfg etc/config.lua <stdin >/dev/null 2>&1) &
  local pid=$!
  exec 4>"$dir/stdin"
  for _ in $(seq 6000); do
    [ "$(cat "$dir"/logs/*.log 2>/dev/null | grep -c 'bench: done')" -ge "$scripts" ] && break
    sleep 0.05
  done
  echo q >&4
  exec 4>&-
  wait "$pid" || true
  if grep -q 'bench: status' "$dir"/logs/*.log; then echo "failed requests:" >&2; grep 'bench: status' "$dir"/logs/*.log | head -3 >&2; fi
  cat "$dir"/logs/*.log | python3 -c '
import re, sys
from datetime import datetime
times = {"start": [], "done": []}
for line in sys.stdin:
    m = re.search(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) bench: (start|done)", line)
    if m:
        times[m.group(2)].append(datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S,%f"))
seconds = (max(times["done"]) - min(times["start"])).total_seconds()
print("%.0f" % (len(times["done"]) * int(sys.argv[1]) / seconds))
' "$count"
}

curl_rate() {
  local start end
  start="$(date +%s.%N)"
  curl -s --no-progress-meter -o /dev/null --parallel --parallel-max 1 -H 'Connection: close' \
    "http://127.0.0.1:$nginx_port/small.txt?[1-$count]"
  end="$(date +%s.%N)"
  python3 -c "print('%.0f' % ($count / ($end - $start)))"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| round | curl (req/s) | 1 script (req/s) | 1 script / curl | 8 scripts (req/s) | 8 / 1 |"
echo "|---|---|---|---|---|---|"
for round in $(seq "$rounds"); do
  c="$(curl_rate)"
  one="$(host_rate 1)"
  eight="$(host_rate 8)"
  python3 -c "print('| $round | $c | $one | %.0f %% | $eight | %.2f |' % (100 * $one / $c, $eight / $one))"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

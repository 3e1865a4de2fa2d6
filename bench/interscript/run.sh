#!/usr/bin/env bash
# Script-to-script callback round trips: cv_script.executeCallback from one
# script to another script's callback
#   return 200, {["Content-Type"] = "text/plain"}, "ok"
# against the same callback reached over loopback HTTP with kept-alive
# connections (wrk), alternating in every round:
#   - one caller: one script calling in a loop for 5 s, against wrk -t1 -c1
#     (one connection, one request after the other);
#   - two callers at once (two scripts, both calling the same callback),
#     against wrk -t2 -c16 (the server's best throughput on this machine).
# The figures are round trips (requests) per second.
#
#   bench/interscript/run.sh [rounds, default 3]
#
# Installs wrk when it is missing. Expects a built tree (scripts/build).
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds="${1:-3}"
binary="$PWD/build/quorlane"
[ -x "$binary" ] || { echo "build first: scripts/build" >&2; exit 1; }

source bench/wrk-support.sh
install_missing wrk curl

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
base="http://127.0.0.1:$port/scripts"

write_hello_host "$work" "$port" 'scripts.caller1 = { file = "caller.lua" }' \
  'scripts.caller2 = { file = "caller.lua" }'
# GET /scripts/callerN/run/<ms>: calls hello's ping for <ms> milliseconds and
# answers the round trips per second.
cat >"$work/scripts/caller.lua" <<'SCRIPT'
function run(method, segments)
  local limit, calls, failed = tonumber(segments[2]), 0, 0
  local call, now = cv_script.executeCallback, cv_utils.currentTime
  local start = now()
  repeat
    for _ = 1, 1000 do
      local code, body = call("hello", "GET", "ping")
      if code ~= 200 or body ~= "ok" then failed = failed + 1 end
    end
    calls = calls + 1000
  until now() - start >= limit
  if failed > 0 then return 500, {}, failed .. " calls failed" end
  return 200, {["Content-Type"] = "text/plain"}, string.format("%.0f", calls * 1000 / (now() - start))
end
cv_http.registerCallback("/run", "run")
while p_data.run do cv_utils.psleep(60000) end
SCRIPT
mkfifo "$work/stdin"
(cd "$work" && exec "$binary" -cfg etc/config.lua <stdin >host.out 2>&1) &
host_pid=$!
exec 3>"$work/stdin"

for _ in $(seq 200); do
  [ "$(curl -s "$base/hello/ping" 2>/dev/null)" = ok ] && break
  sleep 0.05
done
[ "$(curl -s "$base/caller1/run/10")" -gt 0 ] 2>/dev/null || { echo "no answer" >&2; cat "$work/host.out" >&2; exit 1; }

calls() { curl -sf --max-time 60 "$base/$1/run/5000"; }

echo "| round | executeCallback, 1 caller | HTTP, 1 connection | ratio | executeCallback, 2 callers | HTTP, 16 connections | ratio |"
echo "|---|---|---|---|---|---|---|"
for round in $(seq "$rounds"); do
  one="$(calls caller1)"
  http_one="$(rate -t1 -c1 "$base/hello/ping")"
  calls caller1 >"$work/a" & first=$!
  calls caller2 >"$work/b" & second=$!
  wait "$first" "$second"
  two=$(($(cat "$work/a") + $(cat "$work/b")))
  http_many="$(rate "$base/hello/ping")"
  echo "| $round | $one | $http_one | $(awk "BEGIN { printf \"%.1f\", $one / $http_one }") | $two | $http_many |" \
       "$(awk "BEGIN { printf \"%.1f\", $two / $http_many }") |"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

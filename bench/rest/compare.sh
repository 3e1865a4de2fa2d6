#!/usr/bin/env bash
# This build's script callback throughput against another build of the host,
# in the same run: both hosts run side by side with the hello callback of
# bench/rest/run.sh, and wrk -t2 -c16 -d10s measures one, then the other
# (the order swapping every round, so that neither gains from going first).
#
#   bench/rest/compare.sh OTHER_BINARY [rounds, default 6]
#
# For a change's cost, build the previous main elsewhere and pass its
# build/quorlane. Prints requests per second, the host's CPU time per
# request (user and system, from /proc; less swayed than the rate by what
# else runs on the machine) and the ratios of this build to the other.
set -euo pipefail
cd "$(dirname "$0")/../.."
other="$(realpath "${1:?usage: compare.sh OTHER_BINARY [rounds]}")"
rounds="${2:-6}"
this="$PWD/build/quorlane"
[ -x "$this" ] || { echo "build first: scripts/build" >&2; exit 1; }

source bench/wrk-support.sh
install_missing wrk

work="$(mktemp -d)"
pids=()
cleanup() {
  # "q" on its standard input stops a host.
  for fd in 3 4; do { echo q >&"$fd"; exec {fd}>&-; } 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# start NAME BINARY FD PORT: a host with the hello callback, its standard input on FD.
start() {
  local dir="$work/$1"
  write_hello_host "$dir" "$4"
  mkfifo "$dir/stdin"
  (cd "$dir" && exec "$2" -cfg etc/config.lua <stdin >host.out 2>&1) &
  pids+=($!)
  eval "exec $3>\"$dir/stdin\""
  local url="http://127.0.0.1:$4/scripts/hello/ping"
  await_ok "$url" "$dir/host.out"
}

other_port="$(free_port)"
start other "$other" 3 "$other_port"
this_port="$(free_port)"
start this "$this" 4 "$this_port"
other_url="http://127.0.0.1:$other_port/scripts/hello/ping"
this_url="http://127.0.0.1:$this_port/scripts/hello/ping"

# cpu_ticks PID: user + system clock ticks the process has used.
cpu_ticks() {
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}
# measure URL PID: "<requests per second> <CPU tenths of a microsecond per request>".
measure() {
  local before after requests_per_second
  before="$(cpu_ticks "$2")"
  requests_per_second="$(rate "$1")"
  after="$(cpu_ticks "$2")"
  echo "$requests_per_second $(((after - before) * 10000000 / $(getconf CLK_TCK) / (requests_per_second * 10)))"
}

echo "| round | other req/s | this req/s | rate this / other | other CPU µs/req | this CPU µs/req | CPU this / other |"
echo "|---|---|---|---|---|---|---|"
for round in $(seq "$rounds"); do
  if ((round % 2)); then
    read -r a a_cpu < <(measure "$other_url" "${pids[0]}")
    read -r b b_cpu < <(measure "$this_url" "${pids[1]}")
  else
    read -r b b_cpu < <(measure "$this_url" "${pids[1]}")
    read -r a a_cpu < <(measure "$other_url" "${pids[0]}")
  fi
  echo "| $round | $a | $b | $((100 * b / a)) % | $((a_cpu / 10)).$((a_cpu % 10)) | $((b_cpu / 10)).$((b_cpu % 10)) |" \
    "$((100 * b_cpu / a_cpu)) % |"
done

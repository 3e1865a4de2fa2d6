#!/usr/bin/env bash
# Zip archives and MD5 against Info-ZIP and coreutils, in the same run:
# compress a tree of 1,000 files (sizes from 1 KiB to 400 KiB, 100 MiB in
# all, half of it text that compresses, half random bytes) with the host's
# archiver and with `zip -r -q`, extract each tool's own archive with the host
# and with `unzip -q`, and hash a 1 GiB file with the host and with `md5sum`.
# Each round runs every pair alternately, the reference first; the figures
# are wall seconds per operation and the host's time as a ratio of the
# reference's. Needs about 1.4 GiB of free space in $TMPDIR (or /tmp).
#
#   bench/zip/run.sh [rounds, default 5]
#
# Expects a built tree (scripts/build) and zip, unzip (scripts/setup --test).
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds="${1:-5}"
bench=build/bench/zip/bench_zip
[ -x "$bench" ] || { echo "build first: scripts/build" >&2; exit 1; }
bench="$(pwd)/$bench"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(19)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(3000)]
total, target = 0, 100 << 20
for i in range(1000):
    size = (target - total) if i == 999 else min(rng.randint(1 << 10, 400 << 10), target - total)
    directory = os.path.join(root, "d%02d" % (i % 20), "e%d" % (i % 3))
    os.makedirs(directory, exist_ok=True)
    if i % 2 == 0:
        text = bytearray()
        while len(text) < size:
            text += b" ".join(rng.choice(words) for _ in range(12)) + b"\n"
        data = bytes(text[:size])
    else:
        data = os.urandom(size)
    with open(os.path.join(directory, "f%04d.dat" % i), "wb") as out:
        out.write(data)
    total += size
PY
head -c $((1 << 30)) /dev/urandom > "$work/big.bin"

seconds() {  # runs "$@" quietly, prints its wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}

ratio() { awk -v h="$1" -v r="$2" 'BEGIN { printf "%.2f\n", h / r }'; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-24s %10s %10s %7s\n' round operation reference host ratio
for round in $(seq 1 "$rounds"); do
  rm -f "$work/ref.zip" "$work/host.zip"
  ref=$(seconds bash -c "cd '$work' && zip -r -q ref.zip tree")
  host=$(seconds "$bench" compress "$work/tree" "$work" "$work/host.zip")
  printf '%-6s %-24s %10.2f %10.2f %7s\n' "$round" "compress" "$ref" "$host" "$(ratio "$host" "$ref")"

  rm -rf "$work/out-ref" "$work/out-host"
  ref=$(seconds unzip -q "$work/ref.zip" -d "$work/out-ref")
  host=$(seconds "$bench" extract "$work/ref.zip" "$work/out-host")
  printf '%-6s %-24s %10.2f %10.2f %7s\n' "$round" "extract (zip's archive)" "$ref" "$host" "$(ratio "$host" "$ref")"
  diff -r "$work/out-ref" "$work/out-host"

  rm -rf "$work/out-ref" "$work/out-host"
  ref=$(seconds unzip -q "$work/host.zip" -d "$work/out-ref")
  host=$(seconds "$bench" extract "$work/host.zip" "$work/out-host")
  printf '%-6s %-24s %10.2f %10.2f %7s\n' "$round" "extract (host's archive)" "$ref" "$host" "$(ratio "$host" "$ref")"
  diff -r "$work/out-ref" "$work/out-host"

  ref=$(seconds md5sum "$work/big.bin")
  host=$(seconds "$bench" md5 "$work/big.bin")
  printf '%-6s %-24s %10.2f %10.2f %7s\n' "$round" "md5 of 1 GiB" "$ref" "$host" "$(ratio "$host" "$ref")"
done
[ "$(md5sum <"$work/big.bin" | cut -d' ' -f1)" = "$("$bench" md5 "$work/big.bin" | cut -d' ' -f1)" ]
echo "archive sizes: zip $(stat -c %s "$work/ref.zip"), host $(stat -c %s "$work/host.zip") bytes"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

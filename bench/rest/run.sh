#!/usr/bin/env bash
# Script callback throughput: wrk -t2 -c16 -d10s with kept-alive connections
# against a script callback of the host that answers
#   return 200, {["Content-Type"] = "text/plain"}, "ok"
# and, in the same run, against Debian's nginx answering "ok" from a
# content_by_lua_block and a Node.js http server answering "ok". Each round
# measures all three, and the host's index page (no Lua: the HTTP server's
# own share); the figures are requests per second.
#
#   bench/rest/run.sh [rounds, default 3]
#
# Installs wrk, nginx-light, libnginx-mod-http-lua and nodejs when they are
# missing (the benchmark's own needs; building and testing do not use
# them). Expects a built tree (scripts/build).
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds="${1:-3}"
binary="$PWD/build/quorlane"
[ -x "$binary" ] || { echo "build first: scripts/build" >&2; exit 1; }

source bench/wrk-support.sh
install_missing wrk nginx-light libnginx-mod-http-lua
command -v node >/dev/null || install_missing nodejs

work="$(mktemp -d)"
host_pid=""
node_pid=""
cleanup() {
  # "q" on its standard input stops the host.
  { echo q >&3; exec 3>&-; } 2>/dev/null || true
  [ -n "$host_pid" ] && wait "$host_pid" 2>/dev/null || true
  [ -n "$node_pid" ] && { kill "$node_pid"; wait "$node_pid"; } 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

qrl_port="$(free_port)"
nginx_port="$(free_port)"
node_port="$(free_port)"

# The host: one script with the callback, no authentication, no log files.
write_hello_host "$work" "$qrl_port"
mkfifo "$work/stdin"
(cd "$work" && exec "$binary" -cfg etc/config.lua <stdin >host.out 2>&1) &
host_pid=$!
exec 3>"$work/stdin"

start_nginx "$work" "$nginx_port" 'location /scripts/hello/ping {
      content_by_lua_block { ngx.header["Content-Type"] = "text/plain"; ngx.print("ok") }
    }' ndk_http_module.so ngx_http_lua_module.so 3>&-

node -e "require('http').createServer((q, s) => {
  s.writeHead(200, {'Content-Type': 'text/plain', 'Content-Length': 2}); s.end('ok')
}).listen($node_port, '127.0.0.1')" 3>&- &
node_pid=$!

for url in "http://127.0.0.1:$qrl_port/scripts/hello/ping" "http://127.0.0.1:$nginx_port/scripts/hello/ping" \
           "http://127.0.0.1:$node_port/"; do
  await_ok "$url" "$work/host.out"
done

echo "| round | Quorlane callback | nginx + Lua | Node.js | callback vs nginx + Lua | callback vs Node.js | Quorlane index page (no Lua) |"
echo "|---|---|---|---|---|---|---|"
for round in $(seq "$rounds"); do
  qrl="$(rate "http://127.0.0.1:$qrl_port/scripts/hello/ping")"
  lua="$(rate "http://127.0.0.1:$nginx_port/scripts/hello/ping")"
  js="$(rate "http://127.0.0.1:$node_port/")"
  page="$(rate "http://127.0.0.1:$qrl_port/")"
  echo "| $round | $qrl | $lua | $js | $((100 * qrl / lua)) % | $((100 * qrl / js)) % | $page |"
done

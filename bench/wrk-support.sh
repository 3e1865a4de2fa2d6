# What the HTTP benchmarks share; sourced by their run.sh, not run itself.
#
#   install_missing PACKAGE...  installs the Debian packages that are missing
#   free_port                   prints a TCP port of the loopback interface that is free
#   rate [wrk options] URL      prints the requests per second of wrk -t2 -c16 -d10s,
#                               after reporting any failed request on standard error
#   start_nginx DIR PORT LOCATION [MODULE...]
#                               starts nginx (2 workers, no access log, pid file
#                               DIR/nginx.pid) on 127.0.0.1:PORT serving the
#                               LOCATION block, with the dynamic MODULEs loaded
#   write_hello_host DIR PORT [CONFIG LINE...]
#                               writes DIR/etc/config.lua (plain HTTP on 127.0.0.1:PORT,
#                               no authentication, max_clients 16, the script directory
#                               DIR/scripts, the extra lines) and the script hello,
#                               whose callback /scripts/hello/ping answers "ok"

install_missing() {
  local missing=() package sudo=""
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# await_ok URL LOG: waits up to 10 s for URL to answer "ok"; otherwise prints
# LOG (the host's output) and ends the script.
await_ok() {
  local url="$1" log="$2"
  for _ in $(seq 200); do
    [ "$(curl -s "$url" 2>/dev/null)" = ok ] && return
    sleep 0.05
  done
  echo "no answer from $url" >&2
  cat "$log" >&2
  exit 1
}

rate() {
  local output
  output="$(wrk -t2 -c16 -d10s "$@")"
  if grep -qE "Socket errors|Non-2xx" <<<"$output"; then
    echo "wrk reported errors for $*:" >&2
    echo "$output" >&2
  fi
  awk '/Requests\/sec/ { printf "%.0f", $2 }' <<<"$output"
}

start_nginx() {
  local work="$1" port="$2" location="$3" module
  shift 3
  {
    for module in "$@"; do echo "load_module /usr/lib/nginx/modules/$module;"; done
    cat <<NGINX
worker_processes 2;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off; default_type text/plain; keepalive_requests 1000000;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work;
  scgi_temp_path $work;
  server {
    listen 127.0.0.1:$port;
    $location
  }
}
NGINX
  } >"$work/nginx.conf"
  nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log"
}

write_hello_host() {
  local dir="$1" port="$2" line
  shift 2
  mkdir -p "$dir/etc" "$dir/scripts"
  {
    cat <<CONFIG
scripts.script_resource_host = "127.0.0.1"
scripts.script_resource_port = "$port"
scripts.script_resource_ssl = "false"
scripts.script_resource_authenticate = "false"
scripts.max_clients = 16
scripts.script_directory = "$dir/scripts"
scripts.hello = { file = "hello.lua" }
CONFIG
    for line in "$@"; do echo "$line"; done
  } >"$dir/etc/config.lua"
  cat >"$dir/scripts/hello.lua" <<'SCRIPT'
function ping(method, segments, headers, query, form)
  return 200, {["Content-Type"] = "text/plain"}, "ok"
end
cv_http.registerCallback("/ping", "ping")
while p_data.run do cv_utils.psleep(60000) end
SCRIPT
}

#!/usr/bin/env bash
# The HTTP front under load on loopback, next to nginx on the same machine and files:
#  - requests per second and p99 latency of GET /livez and of a small JSON route
#    (/api/v1/server/info), 64 kept-alive connections (wrk);
#  - throughput of a 1 GiB file download, whole and in four ranges fetched at once, from
#    the web client folder and from nginx serving the same file (the ratio is what counts).
set -euo pipefail
build=${BUILD_DIR:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
server="$top/$build/bench/transport/httpbench-server"
[ -x "$server" ] || server="$build/bench/transport/httpbench-server"
duration=${DURATION:-10s}
size_mib=${SIZE_MIB:-1024}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "http_server.sh: $tool is missing, skipped"; exit 0; }
done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/www" "$work/tmp"
echo '<!doctype html><title>bench</title>' >"$work/www/index.html"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/www/big.bin"

qport=$(free_port)
"$server" "127.0.0.1:$qport" "$work/www" &
pids+=($!)
nport=$(free_port)
cat >"$work/nginx.conf" <<CONF
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
worker_processes auto;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  types { application/octet-stream bin; text/html html; }
  server { listen 127.0.0.1:$nport; root $work/www; location = /livez { return 200 '{"status":"alive"}\n'; } }
}
CONF
nginx -c "$work/nginx.conf" -e "$work/error.log" &
pids+=($!)
for port in "$qport" "$nport"; do
  until curl -fs -o /dev/null "http://127.0.0.1:$port/index.html" || curl -fs -o /dev/null "http://127.0.0.1:$port/"; do sleep 0.05; done
done

load() {  # name url
  local out rps p99
  out=$(wrk -t4 -c64 -d"$duration" --latency "$2")
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-34s %12s req/s   p99 %s\n' "$1" "$rps" "$p99"
}
load "quillmere GET /livez" "http://127.0.0.1:$qport/livez"
load "quillmere GET /api/v1/server/info" "http://127.0.0.1:$qport/api/v1/server/info"
load "nginx GET /livez (fixed answer)" "http://127.0.0.1:$nport/livez"

whole() {  # port -> bytes/s
  curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$1/big.bin"
}
ranges() {  # port -> bytes/s over four ranges fetched at once
  local total=$((size_mib * 1024 * 1024)) quarter start end t0 t1
  quarter=$((total / 4))
  t0=$(date +%s%N)
  for i in 0 1 2 3; do
    start=$((i * quarter)); end=$((start + quarter - 1))
    curl -s -o /dev/null -H "Range: bytes=$start-$end" "http://127.0.0.1:$1/big.bin" &
  done
  wait
  t1=$(date +%s%N)
  echo $((total * 1000000000 / (t1 - t0)))
}
mib() { awk -v b="$1" 'BEGIN {printf "%.0f MiB/s", b / 1048576}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
qw=$(whole "$qport"); nw=$(whole "$nport")
qr=$(ranges "$qport"); nr=$(ranges "$nport")
printf '%-34s quillmere %s, nginx %s, ratio %s\n' "1 GiB download, whole" "$(mib "$qw")" "$(mib "$nw")" "$(ratio "$qw" "$nw")"
printf '%-34s quillmere %s, nginx %s, ratio %s\n' "1 GiB download, 4 ranges at once" "$(mib "$qr")" "$(mib "$nr")" "$(ratio "$qr" "$nr")"

#!/usr/bin/env bash
# `quillmere serve`: time from start to the first 200 of /readyz, on a fresh data directory
# (the schema is created) and again on the same directory (an existing database), and the
# resident memory once idle. Prints the figures; there is no target yet.
set -euo pipefail
build=${BUILD_DIR:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/$build/quillmere"
[ -x "$bin" ] || bin="$build/quillmere"
runs=${RUNS:-5}
idle_s=${IDLE_S:-3}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

pid=""
ms=0
# Starts the server on data folder $1 and port $2; sets pid, and ms to the milliseconds
# until /readyz answered 200.
start() {
  local t0 t1
  t0=$(date +%s%N)
  QUILLMERE_DATA_DIR="$1/data" QUILLMERE_HTTP_ADDR="127.0.0.1:$2" "$bin" serve >/dev/null 2>>"$1/log" &
  pid=$!
  until curl -fs -o /dev/null "http://127.0.0.1:$2/readyz"; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "serve ended early:" >&2; cat "$1/log" >&2; exit 1; fi
    sleep 0.005
  done
  t1=$(date +%s%N)
  ms=$(( (t1 - t0) / 1000000 ))
}
stop() { kill -TERM "$pid"; wait "$pid" || true; }

fresh=()
again=()
for i in $(seq 1 "$runs"); do
  dir=$(mktemp -d)
  port=$(free_port)
  start "$dir" "$port"
  fresh+=("$ms")
  stop
  start "$dir" "$port"
  again+=("$ms")
  if [ "$i" -eq "$runs" ]; then
    sleep "$idle_s"
    rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
  fi
  stop
  rm -rf "$dir"
done

echo "serve start to /readyz 200, fresh data directory: median $(median "${fresh[@]}") ms over $runs runs (${fresh[*]})"
echo "serve start to /readyz 200, existing database:   median $(median "${again[@]}") ms over $runs runs (${again[*]})"
echo "serve idle resident memory after ${idle_s} s: ${rss_kib} KiB, ${threads} threads"

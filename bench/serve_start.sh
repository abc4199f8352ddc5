#!/usr/bin/env bash
# `quillmere serve` on a fresh data directory: time from start to the first 200 of /readyz,
# and resident memory once idle. Prints both; there is no target yet.
set -euo pipefail
build=${BUILD_DIR:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/$build/quillmere"
[ -x "$bin" ] || bin="$build/quillmere"
runs=${RUNS:-5}
idle_s=${IDLE_S:-3}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

ready_ms_all=()
rss_kib=""
for i in $(seq 1 "$runs"); do
  dir=$(mktemp -d)
  port=$(free_port)
  start=$(date +%s%N)
  QUILLMERE_DATA_DIR="$dir/data" QUILLMERE_HTTP_ADDR="127.0.0.1:$port" "$bin" serve 2>"$dir/log" &
  pid=$!
  until curl -fs -o /dev/null "http://127.0.0.1:$port/readyz"; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "serve ended early:"; cat "$dir/log"; exit 1; fi
    sleep 0.005
  done
  end=$(date +%s%N)
  ready_ms_all+=($(( (end - start) / 1000000 )))
  if [ "$i" -eq "$runs" ]; then
    sleep "$idle_s"
    rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
  fi
  kill -TERM "$pid"
  wait "$pid" || true
  rm -rf "$dir"
done

sorted=$(printf '%s\n' "${ready_ms_all[@]}" | sort -n)
median=$(echo "$sorted" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
echo "serve start to /readyz 200: median ${median} ms over ${runs} runs (all: $(echo $sorted | tr '\n' ' '))"
echo "serve idle resident memory after ${idle_s} s: ${rss_kib} KiB, ${threads} threads"

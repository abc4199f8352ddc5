#!/usr/bin/env bash
# Runs the README's quick start as written against a server started on a fresh data folder
# with one ffmpeg-made film, and checks that the address it ends on plays: the file's first
# bytes by range (direct play) or an HLS playlist. Fails as soon as the README's commands
# stop working.
# Usage: quickstart_test.sh <quillmere binary> <README.md>
set -euo pipefail
bin=$(realpath "$1")
readme=$(realpath "$2")

work=$(mktemp -d)
server=
cleanup() {
  if [[ -n "$server" ]]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# The section must sit near the top of the README.
line=$(grep -n '^## Quick start$' "$readme" | head -n1 | cut -d: -f1)
[[ -n "$line" && "$line" -le 120 ]] || { echo "quick start: heading missing or past line 120 (${line:-none})" >&2; exit 1; }
# Its first shell block.
awk -v from="$line" 'NR < from {next} /^```sh$/ {on=1; next} on && /^```$/ {exit} on {print}' "$readme" > quickstart.sh
[[ -s quickstart.sh ]] || { echo "quick start: no shell block" >&2; exit 1; }

# One short H.264/AAC film, dated an hour back so that it has settled.
mkdir -p "films/Demo (2020)"
film="films/Demo (2020)/Demo.2020.mp4"
ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=24:duration=2 -f lavfi -i sine=duration=2 \
  -c:v libx264 -pix_fmt yuv420p -c:a aac -movflags +faststart "$film"
touch -d '1 hour ago' "$film"

# An engine that answers nothing keeps the server from timing the processor; ffprobe is still
# found on the search path for the analysis.
printf '#!/bin/sh\nexit 1\n' > silent-ffmpeg
chmod 755 silent-ffmpeg

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
QUILLMERE_DATA_DIR="$work/data" QUILLMERE_HTTP_ADDR="127.0.0.1:$port" QUILLMERE_FFMPEG_PATH="$work/silent-ffmpeg" \
  TMPDIR="$work" "$bin" serve > server.log 2>&1 &
server=$!
for _ in $(seq 1 600); do
  grep -q 'http listening' server.log && [[ -f data/setup-code ]] && break
  kill -0 "$server" 2>/dev/null || { cat server.log >&2; exit 1; }
  sleep 0.1
done

# The player is recorded instead of started; the password comes on standard input.
mpv() { printf '%s\n' "$1" > played; }
export -f mpv
echo 'Kx9#mPq2vL-quickstart' | QM="http://localhost:$port" FILMS="$work/films" \
  timeout 300 bash -euo pipefail quickstart.sh > quickstart.out 2>&1 || {
  echo "quick start failed:" >&2; cat quickstart.out >&2; tail -n 20 server.log >&2; exit 1; }

[[ -s played ]] || { echo "quick start: nothing was played" >&2; cat quickstart.out >&2; exit 1; }
url=$(cat played)
case "$url" in
  *.m3u8*)
    curl -fsS "$url" | head -n1 | grep -q '^#EXTM3U' || { echo "quick start: $url is no HLS playlist" >&2; exit 1; } ;;
  *)
    status=$(curl -sS -o first -w '%{http_code}' -r 0-15 "$url")
    [[ "$status" == 206 ]] || { echo "quick start: $url answered $status to a range" >&2; exit 1; }
    cmp -s first <(head -c 16 "$film") || { echo "quick start: $url served other bytes than the film" >&2; exit 1; } ;;
esac
echo "quick start: $url plays"

#!/usr/bin/env bash
# Media by token under load (wrk on loopback, 50 connections), each against the same bytes
# served as a plain file of the web folder (http::ServeContent alone) in the same run:
#   1. range throughput: 1 MiB ranges of a 64 MiB film through /api/v1/media/s/<token>/file;
#   2. p99 of one-byte ranges, which is the token and session check and little else;
#   3. HLS segment requests per second through /hls/<segment> while a player's progress
#      reports write to the database without pause.
set -euo pipefail
build=${BUILD_DIR:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/$build/quillmere"
[ -x "$bin" ] || bin="$build/quillmere"
duration=${DURATION:-5s}
for tool in wrk python3 ffmpeg; do
  command -v "$tool" >/dev/null || { echo "playback_media.sh: $tool is missing, skipped"; exit 0; }
done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/media" "$work/web"
echo '<!doctype html>' >"$work/web/index.html"
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=d=20 -t 20 -c:v libx264 -preset ultrafast \
  -b:v 25M -c:a aac "$work/media/Film (2001).mp4"
ffmpeg -v error -f lavfi -i testsrc2=size=640x360:rate=25 -t 60 -c:v libx265 -preset ultrafast \
  -x265-params log-level=none "$work/media/Autre (2002).mkv"
touch -d '1 hour ago' "$work/media/"*
cp "$work/media/Film (2001).mp4" "$work/web/film.mp4"

port=$(free_port)
env -i PATH=/usr/bin:/bin QUILLMERE_DATA_DIR="$work/data" QUILLMERE_HTTP_ADDR="127.0.0.1:$port" \
  QUILLMERE_ROLES=api,worker,scanner QUILLMERE_FFMPEG_PATH=/usr/bin/ffmpeg QUILLMERE_WEB_DIR="$work/web" \
  QUILLMERE_TRANSCODE_DIR="$work/transcode" QUILLMERE_SETUP_TOKEN=bench-setup-code-0001 TMPDIR="$work" \
  "$bin" serve 2>"$work/log" &
pid=$!

python3 - "$port" "$work" <<'PY'
import json, sys, time, urllib.request
port, work = sys.argv[1], sys.argv[2]
base = f"http://127.0.0.1:{port}"
for _ in range(600):
    try:
        urllib.request.urlopen(base + "/livez"); break
    except Exception: time.sleep(0.05)
token = None
def call(method, path, body=None):
    h = {"Content-Type": "application/json", "Origin": base}
    if token: h["Authorization"] = "Bearer " + token
    req = urllib.request.Request(base + path, json.dumps(body).encode() if body is not None else None, method=method, headers=h)
    with urllib.request.urlopen(req) as r:
        return json.load(r) if r.status != 204 else None
token = call("POST", "/api/v1/setup", {"setup_token": "bench-setup-code-0001", "email": "bench@example.org",
    "password": "Kx9#mPq2vL-bench", "display_name": "Bench", "device": {"client": "bench"}, "session_mode": "token"})["token"]
call("POST", "/api/v1/libraries", {"name": "Films", "kind": "movies", "paths": [work + "/media"]})
for _ in range(3000):
    items = call("GET", "/api/v1/items?sort=title_asc")["items"]
    if len(items) == 2 and all(i["badges"] for i in items): break
    time.sleep(0.05)
def start(item):
    return call("POST", "/api/v1/playback/sessions", {"item_id": item, "capabilities": {"profile": "web-chromium"}})
film, other = items[1], items[0]
direct = start(film["id"])
hls = start(other["id"])
base_hls = hls["delivery"]["url"].rsplit("/", 1)[0]
seg = None
for _ in range(600):
    text = urllib.request.urlopen(base + hls["delivery"]["url"]).read().decode()
    segs = [l for l in text.splitlines() if l.endswith(".m4s")]
    if len(segs) >= 2:
        seg = segs[0]; break
    time.sleep(0.1)
open(work + "/web/seg.m4s", "wb").write(urllib.request.urlopen(base + base_hls + "/" + seg).read())
json.dump({"token": token, "file": direct["delivery"]["url"], "seg": base_hls + "/" + seg, "session": direct["id"]},
          open(work + "/urls.json", "w"))
PY
file_url=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["file"])' "$work/urls.json")
seg_url=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["seg"])' "$work/urls.json")
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$work/urls.json")
session=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["session"])' "$work/urls.json")
size=$(stat -c %s "$work/web/film.mp4")

cat >"$work/ranges.lua" <<LUA
math.randomseed(7)
request = function()
  local from = math.random(0, $size - 1048577)
  return wrk.format("GET", nil, {["Range"] = "bytes=" .. from .. "-" .. (from + 1048575)})
end
LUA
cat >"$work/one.lua" <<LUA
request = function() return wrk.format("GET", nil, {["Range"] = "bytes=0-0"}) end
LUA

run() {  # name url script -> "rps transfer/s p99"
  local out
  out=$(wrk -t4 -c50 -d"$duration" --latency ${3:+-s "$3"} "$2")
  if grep -q "Non-2xx" <<<"$out"; then echo "playback_media.sh: $1: failed requests" >&2; grep "Non-2xx" <<<"$out" >&2; fi
  awk -v name="$1" '/^Requests\/sec/ {r=$2} /^Transfer\/sec/ {t=$2} $1 == "99%" {p=$2}
    END {printf "%-34s %10s req/s %10s/s  p99 %s\n", name, r, t, p; print r > "/dev/stderr"}' <<<"$out" 2>"$work/rps-$1"
}
url="http://127.0.0.1:$port"
run plain-ranges "$url/film.mp4" "$work/ranges.lua"
run token-ranges "$url$file_url" "$work/ranges.lua"
run plain-byte "$url/film.mp4" "$work/one.lua"
run token-byte "$url$file_url" "$work/one.lua"
run plain-segment "$url/seg.m4s"
# A player reporting its progress without pause while segments are fetched.
python3 - "$port" "$token" "$session" "$duration" <<'PY' &
import json, sys, time, urllib.request, datetime
port, token, session, duration = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4].rstrip("s"))
end = time.time() + duration + 1
seq = 0
while time.time() < end:
    seq += 1
    now = datetime.datetime.now(datetime.timezone.utc).isoformat().replace("+00:00", "Z")
    body = json.dumps({"position_ms": seq, "state": "paused" if seq % 2 else "playing", "seq": seq, "client_event_at": now})
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/playback/sessions/{session}/progress", body.encode(),
                                 method="PUT", headers={"Content-Type": "application/json", "Authorization": "Bearer " + token})
    urllib.request.urlopen(req).read()
PY
reporter=$!
run token-segment "$url$seg_url"
wait "$reporter" || true
ratio() { awk -v a="$(cat "$work/rps-$1")" -v b="$(cat "$work/rps-$2")" -v n="$3" 'BEGIN {printf "%s: %.2f of the plain file\n", n, a / b}'; }
ratio token-ranges plain-ranges "1 MiB ranges through the token (requests per second)"
ratio token-byte plain-byte "one-byte ranges through the token (requests per second)"
ratio token-segment plain-segment "HLS segments through the token while progress is written"

#!/usr/bin/env bash
# Playing through the holding server, under load (wrk on loopback, 4 connections), each
# against the same media served by the holding server A itself in the same run. Every
# relayed request is one signed request of the link, and a link is answered at most 60
# times a second: past that B's players get rate_limited, counted as refused.
#   1. range throughput: 1 MiB ranges of a film through B's /api/v1/media/s/<token>/file,
#      relayed from A's peer file route, against A's own direct play of the same file;
#   2. HLS segments of a conversion on A relayed by B, against A's own segment route.
set -euo pipefail
build=${BUILD_DIR:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/$build/quillmere"
[ -x "$bin" ] || bin="$build/quillmere"
duration=${DURATION:-5s}
for tool in wrk python3 ffmpeg; do
  command -v "$tool" >/dev/null || { echo "federation_relay.sh: $tool is missing, skipped"; exit 0; }
done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/media"
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=d=20 -t 20 -c:v libx264 -preset ultrafast \
  -b:v 25M -c:a aac "$work/media/Film (2001).mp4"
ffmpeg -v error -f lavfi -i testsrc2=size=640x360:rate=25 -t 60 -c:v libx265 -preset ultrafast \
  -x265-params log-level=none "$work/media/Autre (2002).mkv"
touch -d '1 hour ago' "$work/media/"*

port_a=$(free_port)
port_b=$(free_port)
serve() {  # name port engine
  env -i PATH=/usr/bin:/bin QUILLMERE_DATA_DIR="$work/$1" QUILLMERE_HTTP_ADDR="127.0.0.1:$2" \
    QUILLMERE_FFMPEG_PATH="$3" QUILLMERE_TRANSCODE_DIR="$work/$1-transcode" QUILLMERE_FEDERATION_LOOPBACK=true \
    QUILLMERE_SETUP_TOKEN=bench-setup-code-0001 TMPDIR="$work" "$bin" serve 2>"$work/$1.log" &
  pids+=($!)
}
serve a "$port_a" /usr/bin/ffmpeg
serve b "$port_b" /usr/bin/ffmpeg

python3 - "$port_a" "$port_b" "$work" <<'PY'
import json, sys, time, urllib.request
port_a, port_b, work = sys.argv[1], sys.argv[2], sys.argv[3]
class Side:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        for _ in range(600):
            try:
                urllib.request.urlopen(self.base + "/livez"); break
            except Exception: time.sleep(0.05)
        self.token = None
        self.token = self.call("POST", "/api/v1/setup", {"setup_token": "bench-setup-code-0001",
            "email": "bench@example.org", "password": "Kx9#mPq2vL-bench", "display_name": "Bench",
            "device": {"client": "bench"}, "session_mode": "token"})["token"]
    def call(self, method, path, body=None):
        h = {"Content-Type": "application/json", "Origin": self.base}
        if self.token: h["Authorization"] = "Bearer " + self.token
        req = urllib.request.Request(self.base + path, json.dumps(body).encode() if body is not None else None,
                                     method=method, headers=h)
        with urllib.request.urlopen(req) as r:
            return json.load(r) if r.status != 204 else None
    def items(self, n):
        for _ in range(3000):
            items = self.call("GET", "/api/v1/items?sort=title_asc")["items"]
            if len(items) == n and all(i.get("duration_ms", 0) > 0 for i in items): return items
            time.sleep(0.05)
        raise SystemExit("federation_relay.sh: the films were not analysed")
    def start(self, item):
        return self.call("POST", "/api/v1/playback/sessions",
                         {"item_id": item, "capabilities": {"profile": "web-chromium"}})
    def segment(self, session):
        url = session["delivery"]["url"]
        for _ in range(600):
            text = urllib.request.urlopen(self.base + url).read().decode()
            segs = [l for l in text.splitlines() if l.endswith(".m4s")]
            if len(segs) >= 2: return url.rsplit("/", 1)[0] + "/" + segs[0]
            time.sleep(0.1)
        raise SystemExit("federation_relay.sh: no segment")
a, b = Side(port_a), Side(port_b)
lib = a.call("POST", "/api/v1/libraries", {"name": "Films", "kind": "movies", "paths": [work + "/media"]})
a.items(2)
code = a.call("POST", "/api/v1/federation/invites", {"label": "B"})["code"]
b_link = b.call("POST", "/api/v1/federation/links", {"code": code, "label": "A"})["id"]
a_link = a.call("GET", "/api/v1/federation/links")[0]["id"]
a.call("PATCH", f"/api/v1/federation/links/{a_link}", {"max_streams": 4})
a.call("PUT", f"/api/v1/federation/links/{a_link}/grants",
       [{"scope": "library", "target_id": lib["id"], "level": "play"}])
b.call("POST", f"/api/v1/federation/links/{b_link}/sync")
urls = {}
for side, name in ((a, "a"), (b, "b")):
    items = side.items(2)
    film, other = items[1], items[0]
    urls[name + "_file"] = side.start(film["id"])["delivery"]["url"]
    urls[name + "_seg"] = side.segment(side.start(other["id"]))
json.dump(urls, open(work + "/urls.json", "w"))
PY
url() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$work/urls.json" "$1"; }
size=$(stat -c %s "$work/media/Film (2001).mp4")

cat >"$work/ranges.lua" <<LUA
math.randomseed(7)
request = function()
  local from = math.random(0, $size - 1048577)
  return wrk.format("GET", nil, {["Range"] = "bytes=" .. from .. "-" .. (from + 1048575)})
end
LUA

run() {  # name url script -> "rps transfer/s p99 refused"; the bytes per second for the ratios
  local out
  out=$(wrk -t2 -c4 -d"$duration" --latency ${3:+-s "$3"} "$2")
  awk -v name="$1" '/^Requests\/sec/ {r=$2} /^Transfer\/sec/ {t=$2} $1 == "99%" {p=$2} /Non-2xx/ {f=$NF}
    END {
      v = t + 0; u = t; sub(/^[0-9.]+/, "", u)
      if (u == "KB") v *= 1024; else if (u == "MB") v *= 1048576; else if (u == "GB") v *= 1073741824
      printf "%-18s %10s req/s %10s/s  p99 %-8s refused %d\n", name, r, t, p, f; print v > "/dev/stderr"
    }' <<<"$out" 2>"$work/bytes-$1"
}
run a-ranges "http://127.0.0.1:$port_a$(url a_file)" "$work/ranges.lua"
run relayed-ranges "http://127.0.0.1:$port_b$(url b_file)" "$work/ranges.lua"
run a-segment "http://127.0.0.1:$port_a$(url a_seg)"
run relayed-segment "http://127.0.0.1:$port_b$(url b_seg)"
# Refusals are the link's request limit (60 a second) answered as rate_limited: the bytes
# that reached the player are what counts.
ratio() { awk -v a="$(cat "$work/bytes-$1")" -v b="$(cat "$work/bytes-$2")" -v n="$3" 'BEGIN {printf "%s: %.3f of the holding server'"'"'s own\n", n, a / b}'; }
ratio relayed-ranges a-ranges "1 MiB ranges relayed by B (bytes per second)"
ratio relayed-segment a-segment "HLS segments relayed by B (bytes per second)"

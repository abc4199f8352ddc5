#!/usr/bin/env bash
# Copying a linked server's film into a local library: B copies A's film of 1 GiB
# (SIZE_MIB to change it) shared at copy, through the peer route (the signed manifest, the
# file fetched by ranges, checked by SHA-256, placed), against curl fetching the same file
# from A's own direct-play address in the same run. Figures: bytes a second of each, and the
# copy's over curl's.
set -euo pipefail
build=${BUILD_DIR:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/$build/quillmere"
[ -x "$bin" ] || bin="$build/quillmere"
size_mib=${SIZE_MIB:-1024}
for tool in curl python3 ffmpeg; do
  command -v "$tool" >/dev/null || { echo "federation_copy.sh: $tool is missing, skipped"; exit 0; }
done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A short film made by ffmpeg, grown to the size with data its reader passes over.
mkdir -p "$work/media/Film (2001)" "$work/copies"
ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 -preset ultrafast \
  "$work/media/Film (2001)/Film (2001).mkv"
truncate -s "${size_mib}M" "$work/media/Film (2001)/Film (2001).mkv"
touch -d '1 hour ago' "$work/media/Film (2001)/Film (2001).mkv"

port_a=$(free_port)
port_b=$(free_port)
serve() {  # name port
  env -i PATH=/usr/bin:/bin QUILLMERE_DATA_DIR="$work/$1" QUILLMERE_HTTP_ADDR="127.0.0.1:$2" \
    QUILLMERE_FEDERATION_LOOPBACK=true QUILLMERE_SETUP_TOKEN=bench-setup-code-0001 TMPDIR="$work" \
    "$bin" serve 2>"$work/$1.log" &
  pids+=($!)
}
serve a "$port_a"
serve b "$port_b"

python3 - "$port_a" "$port_b" "$work" "$size_mib" <<'PY'
import json, subprocess, sys, time, urllib.request
port_a, port_b, work, size_mib = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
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
    def film(self):
        for _ in range(3000):
            items = self.call("GET", "/api/v1/items")["items"]
            if items and items[0].get("duration_ms", 0) > 0: return items[0]
            time.sleep(0.05)
        raise SystemExit("federation_copy.sh: the film was not analysed")
a, b = Side(port_a), Side(port_b)
lib = a.call("POST", "/api/v1/libraries", {"name": "Films", "kind": "movies", "paths": [work + "/media"]})
film = a.film()
dest = b.call("POST", "/api/v1/libraries", {"name": "Copies", "kind": "movies", "paths": [work + "/copies"]})
code = a.call("POST", "/api/v1/federation/invites", {"label": "B"})["code"]
b_link = b.call("POST", "/api/v1/federation/links", {"code": code, "label": "A"})["id"]
a_link = a.call("GET", "/api/v1/federation/links")[0]["id"]
a.call("PUT", f"/api/v1/federation/links/{a_link}/grants",
       [{"scope": "library", "target_id": lib["id"], "level": "copy"}])
b.call("POST", f"/api/v1/federation/links/{b_link}/sync")
received = b.film()
size = size_mib << 20

# curl from A's direct-play address.
url = a.call("POST", "/api/v1/playback/sessions",
             {"item_id": film["id"], "capabilities": {"profile": "web-chromium"}})["delivery"]["url"]
t0 = time.monotonic()
subprocess.run(["curl", "-s", "-o", "/dev/null", a.base + url], check=True)
curl_bps = size / (time.monotonic() - t0)

# The copy through the link.
t0 = time.monotonic()
b.call("POST", "/api/v1/federation/copies", {"item_id": received["id"], "library_id": dest["id"]})
for _ in range(36000):
    copies = b.call("GET", "/api/v1/federation/copies")
    if copies and copies[0]["state"] in ("done", "failed"): break
    time.sleep(0.05)
if copies[0]["state"] != "done": raise SystemExit("federation_copy.sh: the copy failed: " + json.dumps(copies[0]))
copy_bps = size / (time.monotonic() - t0)
print(f"copy through the link  {copy_bps / 1e6:10.1f} MB/s")
print(f"curl from direct play  {curl_bps / 1e6:10.1f} MB/s")
print(f"copy over curl: {copy_bps / curl_bps:.3f}")
PY

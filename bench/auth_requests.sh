#!/usr/bin/env bash
# An authenticated route under load: requests per second and p99 of GET /api/v1/me with 64
# kept-alive connections carrying bearer tokens of 64 sessions (wrk on loopback), against
# GET /livez in the same run. Each session records its use once a minute, as in production:
# with DURATION of a minute or more the touch writes are part of the figures.
set -euo pipefail
build=${BUILD_DIR:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/$build/quillmere"
[ -x "$bin" ] || bin="$build/quillmere"
duration=${DURATION:-10s}
for tool in wrk python3; do
  command -v "$tool" >/dev/null || { echo "auth_requests.sh: $tool is missing, skipped"; exit 0; }
done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; rm -rf "$work"; }
trap cleanup EXIT

port=$(free_port)
env -i PATH=/usr/bin:/bin QUILLMERE_DATA_DIR="$work/data" QUILLMERE_HTTP_ADDR="127.0.0.1:$port" \
  QUILLMERE_ROLES=api QUILLMERE_FFMPEG_PATH= TMPDIR="$work" "$bin" serve 2>"$work/log" &
pid=$!
until [ -s "$work/data/setup-code" ]; do sleep 0.05; done

# The first administrator, then 64 sessions on 64 devices (token mode).
python3 - "$port" "$work/data/setup-code" "$work/tokens" <<'PY'
import json, sys, urllib.request
port, code_file, out = sys.argv[1], sys.argv[2], sys.argv[3]
base = f"http://127.0.0.1:{port}"
def post(path, body):
    req = urllib.request.Request(base + path, json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json", "Origin": base})
    with urllib.request.urlopen(req) as r:
        return json.load(r)
account = {"email": "bench@example.org", "password": "Kx9#mPq2vL-bench", "display_name": "Bench",
           "device": {"client": "bench"}, "session_mode": "token"}
post("/api/v1/setup", dict(account, setup_token=open(code_file).read().strip()))
with open(out, "w") as f:
    for i in range(64):
        s = post("/api/v1/auth/login", {"email": account["email"], "password": account["password"],
                                        "device": {"client": "bench", "name": f"bench {i}"}, "session_mode": "token"})
        f.write(s["token"] + "\n")
PY

cat >"$work/me.lua" <<LUA
local tokens = {}
for line in io.lines("$work/tokens") do tokens[#tokens + 1] = line end
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/api/v1/me", {["Authorization"] = "Bearer " .. tokens[(n % #tokens) + 1]})
end
LUA

load() {  # name url [script]
  local out rps p99
  out=$(wrk -t4 -c64 -d"$duration" --latency ${3:+-s "$3"} "$2")
  if grep -q "Non-2xx" <<<"$out"; then echo "auth_requests.sh: $1: failed requests"; grep "Non-2xx" <<<"$out"; fi
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-36s %12s req/s   p99 %s\n' "$1" "$rps" "$p99"
  echo "$rps" >"$work/rps-${1%% *}"
}
load "livez GET /livez" "http://127.0.0.1:$port/livez"
load "me GET /api/v1/me (bearer, 64)" "http://127.0.0.1:$port/api/v1/me" "$work/me.lua"
awk -v a="$(cat "$work/rps-me")" -v b="$(cat "$work/rps-livez")" \
  'BEGIN {printf "authenticated / livez: %.2f of the requests per second\n", a / b}'

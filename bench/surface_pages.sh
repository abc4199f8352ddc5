#!/usr/bin/env bash
# Surface pages under load: requests per second and p99 of a cached page of a development
# module (GET /api/v1/surfaces/x.fixture/etat) with 64 kept-alive connections carrying the
# bearer tokens of 64 sessions of one administrator (wrk on loopback), against the trivial
# authenticated route GET /api/v1/me in the same run; then 64 readers at once of a page no one
# read yet, and how many renders the module was asked for.
set -euo pipefail
build=${BUILD_DIR:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/$build/quillmere"
[ -x "$bin" ] || bin="$build/quillmere"
fixture="$top/$build/tests/modules/external/fixture/module_fixture"
[ -x "$fixture" ] || fixture="$build/tests/modules/external/fixture/module_fixture"
duration=${DURATION:-10s}
for tool in wrk python3; do
  command -v "$tool" >/dev/null || { echo "surface_pages.sh: $tool is missing, skipped"; exit 0; }
done
[ -x "$fixture" ] || { echo "surface_pages.sh: module_fixture is not built, skipped"; exit 0; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; rm -rf "$work"; }
trap cleanup EXIT

# The development module: one page for the web app, answered by the fixture program.
mkdir -p "$work/dev/x.fixture/bin"
cp "$fixture" "$work/dev/x.fixture/bin/fixture"
cat >"$work/dev/x.fixture/manifest.json" <<'JSON'
{"protocol": 1, "id": "x.fixture", "name": "Bench", "category": "metadata", "support": "validated",
 "program": "fixture",
 "surfaces": [{"name": "etat", "placement": "nav", "clients": {"web": true}, "audience": "everyone",
               "refresh_s": 3600, "label": {"fr": "État", "en": "State"}, "icon": "film", "since": 0}]}
JSON
cat >"$work/dev/x.fixture/bin/fixture.json" <<'JSON'
{"pages": {"etat": {"title": "État", "blocks": [{"type": "text", "text": "Tout va bien"}]}}}
JSON

port=$(free_port)
env -i PATH=/usr/bin:/bin QUILLMERE_DATA_DIR="$work/data" QUILLMERE_HTTP_ADDR="127.0.0.1:$port" \
  QUILLMERE_ROLES=api QUILLMERE_FFMPEG_PATH= QUILLMERE_MODULES_DEV_DIR="$work/dev" TMPDIR="$work" \
  "$bin" serve 2>"$work/log" &
pid=$!
until [ -s "$work/data/setup-code" ]; do sleep 0.05; done

# The first administrator, 64 sessions, the module switched on, then 64 readers of a page
# no one read yet (its own parameter).
python3 - "$port" "$work/data/setup-code" "$work/tokens" <<'PY'
import json, sys, threading, time, urllib.request
port, code_file, out = sys.argv[1], sys.argv[2], sys.argv[3]
base = f"http://127.0.0.1:{port}"
def call(method, path, body=None, token=None):
    headers = {"Content-Type": "application/json", "Origin": base}
    if token: headers["Authorization"] = "Bearer " + token
    req = urllib.request.Request(base + path, json.dumps(body).encode() if body is not None else None,
                                 method=method, headers=headers)
    with urllib.request.urlopen(req) as r:
        return json.load(r)
account = {"email": "bench@example.org", "password": "Kx9#mPq2vL-bench", "display_name": "Bench",
           "device": {"client": "bench"}, "session_mode": "token"}
owner = call("POST", "/api/v1/setup", dict(account, setup_token=open(code_file).read().strip()))
tokens = []
for i in range(64):
    s = call("POST", "/api/v1/auth/login", {"email": account["email"], "password": account["password"],
                                           "device": {"client": "bench", "name": f"bench {i}"}, "session_mode": "token"})
    tokens.append(s["token"])
with open(out, "w") as f:
    f.write("\n".join(tokens) + "\n")
call("PATCH", "/api/v1/admin/modules/x.fixture", {"enabled": True}, owner["token"])
for _ in range(400):
    if call("GET", "/api/v1/surfaces?client=web", token=owner["token"])["surfaces"]:
        break
    time.sleep(0.05)
page = "/api/v1/surfaces/x.fixture/etat?client=web"
for _ in range(400):
    if "Tout va bien" in json.dumps(call("GET", page, token=owner["token"])):
        break
    time.sleep(0.05)
start = threading.Barrier(64)
def read(token):
    start.wait()
    call("GET", page + "&p.n=cold", token=token)
readers = [threading.Thread(target=read, args=(t,)) for t in tokens]
for r in readers: r.start()
for r in readers: r.join()
PY
renders=$(grep -c '"n":"cold"' "$work/data/modules/x.fixture/data/calls.jsonl" || true)
echo "64 readers of an uncached page: $renders render(s) of the module"

cat >"$work/auth.lua" <<LUA
local tokens = {}
for line in io.lines("$work/tokens") do tokens[#tokens + 1] = line end
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", nil, {["Authorization"] = "Bearer " .. tokens[(n % #tokens) + 1]})
end
LUA

load() {  # name url
  local out rps p99
  out=$(wrk -t4 -c64 -d"$duration" --latency -s "$work/auth.lua" "$2")
  if grep -q "Non-2xx" <<<"$out"; then echo "surface_pages.sh: $1: failed requests"; grep "Non-2xx" <<<"$out"; fi
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-40s %12s req/s   p99 %s\n' "$1" "$rps" "$p99"
  echo "$rps" >"$work/rps-${1%% *}"
}
load "me GET /api/v1/me (bearer, 64)" "http://127.0.0.1:$port/api/v1/me"
load "page GET cached surface page (bearer, 64)" "http://127.0.0.1:$port/api/v1/surfaces/x.fixture/etat?client=web"
awk -v a="$(cat "$work/rps-page")" -v b="$(cat "$work/rps-me")" \
  'BEGIN {printf "cached page / me: %.2f of the requests per second\n", a / b}'

#!/usr/bin/env bash
# The cost of one offline review trial in a child: `quillmere __review-trial` rendering a
# small page, against `quillmere version` (the same program started and ended with no work),
# alternately in the same run. Prints the mean wall time of each and their ratio.
set -euo pipefail
build=${BUILD_DIR:-build}
server=$(realpath "$build/quillmere")
runs=${RUNS:-30}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/request.json" <<'JSON'
{"id": "x.bench", "surface": "home", "settings": {},
 "env": {"Settings": {}, "Surfaces": {"home": "nav"}, "Assets": []},
 "graph": {"format": 1,
   "nodes": [
     {"id": "e", "card": "event.surface_render", "config": {"surface": "home"}},
     {"id": "t", "card": "ui.notice", "values": {"text": "Bonjour", "tone": "ok"}},
     {"id": "r", "card": "return.page", "values": {"title": "Titre"}}],
   "links": [{"from": "e.then", "to": "r.exec"}, {"from": "t.blocks", "to": "r.blocks"}]}}
JSON
# One trial first: a refused request would otherwise be timed as a fast one.
"$server" __review-trial <"$work/request.json" | grep -q '"shown":true' || {
  echo "the review trial did not show its page" >&2
  exit 1
}
now() { date +%s%N; }
trial=0
bare=0
for ((i = 0; i < runs; i++)); do
  t0=$(now)
  "$server" __review-trial <"$work/request.json" >/dev/null
  t1=$(now)
  "$server" version >/dev/null
  t2=$(now)
  trial=$((trial + t1 - t0))
  bare=$((bare + t2 - t1))
done
ms() { echo "$1 / $runs / 1000000" | bc -l; }
printf 'quillmere version:        %6.2f ms per run (%d runs)\n' "$(ms $bare)" "$runs"
printf 'quillmere __review-trial: %6.2f ms per run (ratio %.2f)\n' "$(ms $trial)" "$(echo "$trial / $bare" | bc -l)"

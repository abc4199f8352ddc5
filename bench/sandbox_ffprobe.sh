#!/usr/bin/env bash
# The cost of confinement: ffprobe on a small file run directly, through the launcher's
# module-exec, and through media-run to a media service started here, alternately in the
# same run. Prints the mean wall time of each and the two ratios to the direct run.
set -euo pipefail
build=${BUILD_DIR:-build}
engine=$(realpath "$build/quillmere-engine")
server=$(realpath "$build/quillmere")
runs=${RUNS:-30}
command -v ffprobe >/dev/null || { echo "ffprobe missing: skipped"; exit 0; }
work=$(mktemp -d)
service=
cleanup() {
  if [ -n "$service" ]; then kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/data"
ffmpeg -hide_banner -loglevel error -f lavfi -i sine=d=1 "$work/tone.wav"
socket="$work/media.sock"
TMPDIR="$work" "$server" media-service -socket "$socket" -ffprobe /usr/bin/ffprobe -group "$(id -gn)" 2>"$work/service.log" &
service=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
probe=(-hide_banner -v error -show_entries stream=codec_name -of csv=p=0 -protocol_whitelist file -i file:/dev/fd/3)
now() { date +%s%N; }
direct=0
confined=0
served=0
for ((i = 0; i < runs; i++)); do
  t0=$(now)
  /usr/bin/ffprobe "${probe[@]}" 3<"$work/tone.wav" >/dev/null
  t1=$(now)
  "$engine" module-exec --engine --exec-dir /usr/bin --data "$work/data" --ro /usr/lib -- \
    /usr/bin/ffprobe "${probe[@]}" 3<"$work/tone.wav" >/dev/null
  t2=$(now)
  (cd "$work/data" && "$engine" media-run --socket "$socket" --program ffprobe -- "${probe[@]}" 3<"$work/tone.wav" >/dev/null)
  t3=$(now)
  direct=$((direct + t1 - t0))
  confined=$((confined + t2 - t1))
  served=$((served + t3 - t2))
done
ms() { echo "$1 / $runs / 1000000" | bc -l; }
printf 'ffprobe direct:               %6.2f ms per run (%d runs)\n' "$(ms $direct)" "$runs"
printf 'ffprobe through module-exec:  %6.2f ms per run (ratio %.2f)\n' "$(ms $confined)" "$(echo "$confined / $direct" | bc -l)"
printf 'ffprobe through media-run:    %6.2f ms per run (ratio %.2f)\n' "$(ms $served)" "$(echo "$served / $direct" | bc -l)"

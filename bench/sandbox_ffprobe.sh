#!/usr/bin/env bash
# The cost of confinement: ffprobe on a small file, run directly and through the launcher's
# module-exec, alternately in the same run. Prints the mean wall time of each.
set -euo pipefail
build=${BUILD_DIR:-build}
engine="$build/quillmere-engine"
runs=${RUNS:-30}
command -v ffprobe >/dev/null || { echo "ffprobe missing: skipped"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data"
ffmpeg -hide_banner -loglevel error -f lavfi -i sine=d=1 "$work/tone.wav"
probe=(-hide_banner -v error -show_entries stream=codec_name -of csv=p=0 -protocol_whitelist file -i file:/dev/fd/3)
now() { date +%s%N; }
direct=0
confined=0
for ((i = 0; i < runs; i++)); do
  t0=$(now)
  /usr/bin/ffprobe "${probe[@]}" 3<"$work/tone.wav" >/dev/null
  t1=$(now)
  "$engine" module-exec --engine --exec-dir /usr/bin --data "$work/data" --ro /usr/lib -- \
    /usr/bin/ffprobe "${probe[@]}" 3<"$work/tone.wav" >/dev/null
  t2=$(now)
  direct=$((direct + t1 - t0))
  confined=$((confined + t2 - t1))
done
printf 'ffprobe direct:               %6.2f ms per run (%d runs)\n' "$(echo "$direct / $runs / 1000000" | bc -l)" "$runs"
printf 'ffprobe through module-exec:  %6.2f ms per run (%d runs)\n' "$(echo "$confined / $runs / 1000000" | bc -l)" "$runs"

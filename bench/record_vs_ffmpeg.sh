#!/usr/bin/env bash
# Records the same moving X display with kvrecord and with FFmpeg's own
# pipeline (x11grab + libx264 + aac into MPEG-TS) at the same x264 preset,
# bit rate and picture size, and prints the figures of both.
#
#   bench/record_vs_ffmpeg.sh [build-dir]
#
# Settings from the environment:
#   KV_BENCH_SECONDS  seconds per run (default 10)
#   KV_BENCH_PRESETS  x264 presets to try (default "ultrafast superfast veryfast")
#   KV_BENCH_SIZES    short sides to try (default "720 1080"), 16:9 from a 1920x1080 display
#
# Both run on a private Xvfb of 1920x1080 that kv_xanimate keeps busy; both
# encode a 440 Hz tone as AAC 64 kbit/s besides the video. CPU is user plus
# system time of the whole process as /usr/bin/time reports it.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
seconds="${KV_BENCH_SECONDS:-10}"
presets="${KV_BENCH_PRESETS:-ultrafast superfast veryfast}"
sizes="${KV_BENCH_SIZES:-720 1080}"
kvrecord="$build/tools/kvrecord/kvrecord"
animate="$build/bench/kv_xanimate"

for tool in "$kvrecord" "$animate"; do
  [ -x "$tool" ] || { echo "missing $tool: build the kvrecord and kv_xanimate targets first" >&2; exit 2; }
done
for cmd in Xvfb xdpyinfo ffmpeg ffprobe /usr/bin/time; do
  command -v "$cmd" >/dev/null || { echo "missing $cmd" >&2; exit 2; }
done

. "$here/../scripts/lib/testenv.sh"
kv_env_init kvbench || exit 1
work="$KV_ENV_WORK"

kv_env_start_display 1920x1080x24 || { echo "no Xvfb could start" >&2; exit 1; }
display="$DISPLAY"
kv_env_spawn "$animate"
sleep 0.5

# "name: value" from a kvrecord report
field() { sed -n "s/^$1: //p" "$2" | head -n1; }
bitrate_for() { [ "$1" -ge 1080 ] && echo 4500000 || echo 2500000; }

echo "display $display 1920x1080, $seconds s per run, $(nproc) cores"
printf '%-10s %-6s %9s %9s %7s %8s %8s %8s %8s %9s %9s %8s\n' preset size ours_cpu ff_cpu ratio captured written dropped ff_frames p50_ms p95_ms rss_MB
for preset in $presets; do
  for size in $sizes; do
    width=$(( (size * 16 / 9) & ~1 ))
    bitrate=$(bitrate_for "$size")
    rm -f "$work/ours.ts" "$work/ffmpeg.ts"

    /usr/bin/time -f "%U %S" -o "$work/ours.time" \
      "$kvrecord" --tone --seconds "$seconds" --width "$size" --bitrate "$bitrate" --preset "$preset" \
      --format 0 "$work/ours.ts" >"$work/ours.txt" 2>"$work/ours.err"
    ours_rc=$?

    /usr/bin/time -f "%U %S" -o "$work/ffmpeg.time" \
      ffmpeg -nostdin -loglevel error -y \
      -f x11grab -framerate 24 -video_size 1920x1080 -i "$display" \
      -f lavfi -i "sine=frequency=440:sample_rate=44100" \
      -t "$seconds" -map 0:v -map 1:a \
      -vf "scale=$width:$size:flags=bilinear" -pix_fmt yuv420p \
      -c:v libx264 -preset "$preset" -tune zerolatency -profile:v main -level 4.1 -bf 0 -b:v "$bitrate" \
      -c:a aac -b:a 64k -ac 2 -f mpegts "$work/ffmpeg.ts" 2>"$work/ffmpeg.err"
    ff_rc=$?

    ours_cpu=$(awk '{printf "%.2f", $1 + $2}' "$work/ours.time" 2>/dev/null)
    ff_cpu=$(awk '{printf "%.2f", $1 + $2}' "$work/ffmpeg.time" 2>/dev/null)
    ratio=$(awk -v a="$ours_cpu" -v b="$ff_cpu" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
    ff_frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
      -of csv=p=0 "$work/ffmpeg.ts" 2>/dev/null | tr -dc '0-9\n' | sed -n '/./{p;q}')
    printf '%-10s %-6s %9s %9s %7s %8s %8s %8s %8s %9s %9s %8s\n' "$preset" "${size}p" "$ours_cpu" "$ff_cpu" "$ratio" \
      "$(field 'frames captured' "$work/ours.txt")" "$(field 'frames written' "$work/ours.txt")" \
      "$(field 'frames dropped' "$work/ours.txt")" "${ff_frames:-?}" \
      "$(field 'latency p50 ms' "$work/ours.txt")" "$(field 'latency p95 ms' "$work/ours.txt")" \
      "$(field 'peak RSS MB' "$work/ours.txt")"
    [ "$ours_rc" -eq 0 ] || { echo "  kvrecord failed ($ours_rc):"; tail -n 5 "$work/ours.txt" "$work/ours.err"; }
    [ "$ff_rc" -eq 0 ] || { echo "  ffmpeg failed ($ff_rc):"; tail -n 5 "$work/ffmpeg.err"; }
  done
done
echo "expected frames per run: $((seconds * 24)); ratio = ours_cpu / ff_cpu (below 1: ours is cheaper)"

#!/usr/bin/env bash
# Records the same X display with kvrecord and with FFmpeg's own pipeline
# (x11grab + libx264 + aac into MPEG-TS) at the same x264 preset, bit rate,
# picture size and scene, one right after the other, and prints the figures
# of both with the load average of the machine at that moment.
#
#   bench/record_vs_ffmpeg.sh [build-dir]
#
# Settings from the environment:
#   KV_BENCH_SECONDS   seconds per run (default 10)
#   KV_BENCH_PRESETS   x264 presets to try (default "superfast")
#   KV_BENCH_SIZES     short sides of the recording (default "1080"), 16:9
#   KV_BENCH_SCENES    "busy" (kv_xanimate moves everything) and/or "still"
#                      (one picture, nothing moves) (default "busy still")
#   KV_BENCH_DISPLAYS  display sizes captured (default "1920x1080 2560x1440")
#
# Each display is a private Xvfb of that size. Both encode a 440 Hz tone as
# AAC 64 kbit/s besides the video. CPU is user plus system time of the whole
# process as /usr/bin/time reports it; a run that failed shows "failed"
# instead of figures. For ours, the split of its CPU while recording comes
# from its own counters: grab (reading the display), convert (to the
# encoder's pictures), encode (x264 and the movie writer's thread) and the
# rest (audio, movie file read-back, muxer, start and stop), in percent of
# the process's CPU in that time.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
seconds="${KV_BENCH_SECONDS:-10}"
presets="${KV_BENCH_PRESETS:-superfast}"
sizes="${KV_BENCH_SIZES:-1080}"
scenes="${KV_BENCH_SCENES:-busy still}"
displays="${KV_BENCH_DISPLAYS:-1920x1080 2560x1440}"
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

# "name: value" from a kvrecord report
field() { sed -n "s/^$1: //p" "$2" | head -n1; }
bitrate_for() { [ "$1" -ge 1080 ] && echo 4500000 || echo 2500000; }
# CPU seconds from /usr/bin/time's file, or "failed" when the run did not
# succeed: time then puts a line of its own before the figures.
cpu_of() {
  [ "$2" -eq 0 ] || { echo failed; return; }
  tail -n 1 "$1" 2>/dev/null | awk 'NF == 2 { printf "%.2f", $1 + $2; ok = 1 } END { if (!ok) print "failed" }'
}
percent() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b > 0) printf "%.0f", 100 * a / b; else print "?" }'; }

echo "$seconds s per run, $(nproc) cores"
printf '%-9s %-6s %-10s %-6s %8s %8s %7s %8s %8s %8s %9s %8s %8s %7s  %s\n' scene size display preset ours_cpu \
  ff_cpu ratio captured written dropped ff_frames p50_ms p95_ms rss_MB "ours: grab/convert/encode/rest %, reused, load"
for screen in $displays; do
  kv_env_start_display "${screen}x24" || { echo "no Xvfb of $screen could start" >&2; exit 1; }
  display="$DISPLAY"
  for scene in $scenes; do
    if [ "$scene" = still ]; then kv_env_spawn "$animate" --still; else kv_env_spawn "$animate"; fi
    animator="${KV_ENV_PIDS[-1]}"
    sleep 0.5
    for preset in $presets; do
      for size in $sizes; do
        width=$(((size * 16 / 9) & ~1))
        bitrate=$(bitrate_for "$size")
        rm -f "$work/ours.ts" "$work/ffmpeg.ts"
        load=$(cut -d' ' -f1 /proc/loadavg)

        /usr/bin/time -f "%U %S" -o "$work/ours.time" \
          "$kvrecord" --tone --seconds "$seconds" --width "$size" --bitrate "$bitrate" --preset "$preset" \
          --format 0 "$work/ours.ts" >"$work/ours.txt" 2>"$work/ours.err"
        ours_rc=$?

        /usr/bin/time -f "%U %S" -o "$work/ffmpeg.time" \
          ffmpeg -nostdin -loglevel error -y \
          -f x11grab -framerate 24 -video_size "$screen" -i "$display" \
          -f lavfi -i "sine=frequency=440:sample_rate=44100" \
          -t "$seconds" -map 0:v -map 1:a \
          -vf "scale=$width:$size:flags=bilinear" -pix_fmt yuv420p \
          -c:v libx264 -preset "$preset" -tune zerolatency -profile:v main -level 4.1 -bf 0 -b:v "$bitrate" \
          -c:a aac -b:a 64k -ac 2 -f mpegts "$work/ffmpeg.ts" 2>"$work/ffmpeg.err"
        ff_rc=$?
        load="$load/$(cut -d' ' -f1 /proc/loadavg)"

        ours_cpu=$(cpu_of "$work/ours.time" "$ours_rc")
        ff_cpu=$(cpu_of "$work/ffmpeg.time" "$ff_rc")
        ratio=$(awk -v a="$ours_cpu" -v b="$ff_cpu" \
          'BEGIN { if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b > 0) printf "%.2f", a / b; else print "n/a" }')
        ff_frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
          -of csv=p=0 "$work/ffmpeg.ts" 2>/dev/null | tr -dc '0-9\n' | sed -n '/./{p;q}')
        window=$(field 'CPU while recording s' "$work/ours.txt")
        split="$(percent "$(field 'CPU grab s' "$work/ours.txt")" "$window")/$(percent \
          "$(field 'CPU convert s' "$work/ours.txt")" "$window")/$(percent \
          "$(field 'CPU encode s' "$work/ours.txt")" "$window")/$(percent \
          "$(field 'CPU rest s' "$work/ours.txt")" "$window")"
        printf '%-9s %-6s %-10s %-6s %8s %8s %7s %8s %8s %8s %9s %8s %8s %7s  %s, %s, load %s\n' "$scene" "${size}p" \
          "$screen" "$preset" "$ours_cpu" "$ff_cpu" "$ratio" \
          "$(field 'frames captured' "$work/ours.txt")" "$(field 'frames written' "$work/ours.txt")" \
          "$(field 'frames dropped' "$work/ours.txt")" "${ff_frames:-?}" \
          "$(field 'latency p50 ms' "$work/ours.txt")" "$(field 'latency p95 ms' "$work/ours.txt")" \
          "$(field 'peak RSS MB' "$work/ours.txt")" "$split" "$(field 'pictures reused' "$work/ours.txt")" "$load"
        [ "$ours_rc" -eq 0 ] || { echo "  kvrecord failed ($ours_rc):"; tail -n 5 "$work/ours.txt" "$work/ours.err"; }
        [ "$ff_rc" -eq 0 ] || { echo "  ffmpeg failed ($ff_rc):"; tail -n 5 "$work/ffmpeg.err"; }
      done
    done
    kv_env_end "$animator"
  done
done
echo "expected frames per run: $((seconds * 24)); ratio = ours_cpu / ff_cpu (below 1: ours is cheaper);" \
  "load = 1-minute load average before/after the pair"

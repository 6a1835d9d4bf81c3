#!/usr/bin/env bash
# Records a busy 1080p display with kvrecord while the machine is loaded and
# prints what the load did to the recording: interruptions, dropped frames,
# latency, how evenly the audio is stamped, and how audio and video end.
#
#   bench/record_under_load.sh [build-dir]
#
# Settings from the environment:
#   KV_BENCH_SECONDS  seconds per recording (default 60)
#   KV_BENCH_RUNS     recordings (default 5)
#   KV_BENCH_HOGS     load processes (default 2 x nproc): half busy loops,
#                     half rewriting one 1 GiB file with fsync after each pass
#   KV_BENCH_PRESET   x264 preset (default superfast)
#   KV_BENCH_KVRECORD the kvrecord to run (default: the build's), to compare builds
#
# The display is a private Xvfb of 1920x1080 kept busy by kv_xanimate; the
# sound is a private PulseAudio's null-sink monitor read as the microphone;
# the output is MPEG-TS (the live format) in a private folder, read back with
# ffprobe. The load and everything else it made end with the script.
#
# Columns: rc (kvrecord's exit status), intr (interruptions), captured,
# written and dropped frames, p50/p95 latency (ms), the audio DTS steps in
# 90 kHz ticks (min, max, and the share outside +-3% of one AAC frame), the
# audio's sample time against its stamped span in the file (ms of
# difference), the recorder's re-anchors, and the audio end minus the video
# end in the file (ms).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
seconds="${KV_BENCH_SECONDS:-60}"
runs="${KV_BENCH_RUNS:-5}"
hogs="${KV_BENCH_HOGS:-$(( 2 * $(nproc) ))}"
preset="${KV_BENCH_PRESET:-superfast}"
kvrecord="${KV_BENCH_KVRECORD:-$build/tools/kvrecord/kvrecord}"
animate="$build/bench/kv_xanimate"

for tool in "$kvrecord" "$animate"; do
  [ -x "$tool" ] || { echo "missing $tool: build the kvrecord and kv_xanimate targets first" >&2; exit 2; }
done
for cmd in Xvfb xdpyinfo pulseaudio pactl ffprobe awk dd; do
  command -v "$cmd" >/dev/null || { echo "missing $cmd" >&2; exit 2; }
done

. "$here/../scripts/lib/testenv.sh"
kv_env_init kvload || exit 1
work="$KV_ENV_WORK"

kv_env_start_display 1920x1080x24 || { echo "no Xvfb could start" >&2; exit 1; }
kv_env_start_audio || { echo "no PulseAudio could start" >&2; exit 1; }
kv_env_spawn "$animate"
sleep 0.5

# The load: busy loops, and writers rewriting one 1 GiB file in the private
# folder (removed with it), each pass flushed to the disk.
busy=$(( hogs / 2 ))
writers=$(( hogs - busy ))
for _ in $(seq "$busy"); do
  kv_env_spawn sh -c 'while :; do :; done'
done
for _ in $(seq "$writers"); do
  # The pass runs in the background so that a stop ends it too, not only the loop.
  kv_env_spawn sh -c 'trap "kill \$p 2>/dev/null; exit 0" TERM
    while :; do dd if=/dev/zero of="$1" bs=4M count=256 conv=notrunc,fsync status=none & p=$!; wait $p || exit; done' \
    hog "$work/hog.bin"
done
sleep 2

# "name: value" from a kvrecord report
field() { sed -n "s|^$1: ||p" "$2" | head -n1; }

# Audio figures from the file: DTS steps (min, max, share outside +-3% of
# one frame of 1024 samples at 44.1 kHz), the sample time against the span
# (ms), and the audio end minus the video end (ms).
file_figures() {
  ffprobe -v error -show_entries packet=codec_type,dts,pts,duration -of csv=p=0 "$1" 2>/dev/null |
    awk -F, '
      $1 == "audio" && $2 != "N/A" {
        dts = $2 + 0; pts = ($3 == "N/A" ? dts : $3 + 0); dur = ($4 == "N/A" ? 0 : $4 + 0)
        if (na > 0) {
          step = dts - last
          if (ns == 0 || step < smin) smin = step
          if (ns == 0 || step > smax) smax = step
          if (step < frame * 0.97 || step > frame * 1.03) out++
          ns++
        } else first = pts
        last = dts; na++; aend = pts + dur; adur += dur
      }
      $1 == "video" && $3 != "N/A" {
        vend_c = $3 + ($4 == "N/A" ? 0 : $4); if (vend_c > vend) vend = vend_c
        if (nv == 0 || $3 + 0 < vfirst) vfirst = $3 + 0; nv++
      }
      BEGIN { frame = 1024 * 90000 / 44100 }
      END {
        if (ns == 0) { print "n/a n/a n/a n/a n/a n/a"; exit }
        span = (aend - first) / 90.0; samples = adur / 90.0
        printf "%d %d %.2f %.1f %.1f %.1f\n", smin, smax, 100.0 * out / ns, span - samples, (aend - vend) / 90.0,
          (first - vfirst) / 90.0
      }'
}

echo "$runs runs of $seconds s, 1080p $preset, $hogs hogs ($busy busy loops, $writers writers of 1 GiB with fsync), $(nproc) cores"
printf '%-4s %4s %5s %9s %8s %8s %7s %7s %8s %8s %7s %9s %5s %8s %8s %8s %s\n' run rc intr captured written dropped \
  p50_ms p95_ms step_min step_max out_% span-smp re-a av_end av_end_r a_start load1
total_intr=0
for run in $(seq "$runs"); do
  rm -f "$work/out.ts"
  "$kvrecord" --seconds "$seconds" --width 1080 --bitrate 4500000 --preset "$preset" --format 0 "$work/out.ts" \
    >"$work/out.txt" 2>"$work/out.err"
  rc=$?
  load=$(cut -d' ' -f1 /proc/loadavg)
  intr=$(grep -c 'interrupted' "$work/out.txt")
  total_intr=$(( total_intr + intr ))
  read -r smin smax outp spandiff avend astart < <(file_figures "$work/out.ts")
  printf '%-4s %4s %5s %9s %8s %8s %7s %7s %8s %8s %7s %9s %5s %8s %8s %8s %s\n' "$run" "$rc" "$intr" \
    "$(field 'frames captured' "$work/out.txt")" "$(field 'frames written' "$work/out.txt")" \
    "$(field 'frames dropped' "$work/out.txt")" \
    "$(field 'latency p50 ms' "$work/out.txt")" "$(field 'latency p95 ms' "$work/out.txt")" \
    "${smin:-n/a}" "${smax:-n/a}" "${outp:-n/a}" "${spandiff:-n/a}" "$(field 'audio re-anchors' "$work/out.txt")" \
    "${avend:-n/a}" "$(field 'last audio buffer minus last video frame ms' "$work/out.txt")" "${astart:-n/a}" "$load"
  if [ "$rc" -ne 0 ]; then
    echo "  kvrecord ended with $rc:"
    grep -v '^state' "$work/out.err" | tail -n 5 | sed 's/^/    /'
  fi
  grep -q 'was refused' "$work/out.err" && echo "  a packet was refused: $(grep -m1 'was refused' "$work/out.err")"
done
echo "interruptions in all: $total_intr; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "one audio frame = 2089.8 ticks; out_% = steps outside +-3% (62 ticks) of it;"
echo "span-smp = stamped span minus sample time (ms); av_end = audio end minus video end in the file (ms),"
echo "av_end_r = the same as the recorder counted it (last buffer's time minus last frame's);"
echo "a_start = first audio minus first video in the file (ms): the muxer starts with the first frame read back"

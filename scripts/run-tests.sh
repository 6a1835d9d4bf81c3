#!/usr/bin/env bash
# Checks the layers' include rule, then runs every ctest test with what the
# tests need around them: a private Xvfb display (-noreset) and, when one
# can start, a private PulseAudio server whose null sink's monitor is the
# default source. Both are stopped afterwards, whatever the result.
set -uo pipefail
build="${1:-build}"
shift || true
work="$(mktemp -d /tmp/kvtest-run.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# The include rule of the layers first: a violation fails the run.
bash "$(dirname "$0")/check-layers.sh" || exit 1

# X display
for n in $(seq 99 160); do
  [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1920x1080x24 -noreset -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xpid=$!
  for _ in $(seq 1 50); do
    if xdpyinfo -display ":$n" >/dev/null 2>&1; then break; fi
    sleep 0.1
  done
  if xdpyinfo -display ":$n" >/dev/null 2>&1; then
    export DISPLAY=":$n"
    pids+=("$xpid")
    break
  fi
  kill "$xpid" 2>/dev/null
done
[ -n "${DISPLAY:-}" ] && echo "Xvfb on $DISPLAY" || echo "no Xvfb: display tests will skip"

# PulseAudio, private to this run
if command -v pulseaudio >/dev/null; then
  export XDG_RUNTIME_DIR="$work/pulse-runtime"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
  export HOME_SAVED="${HOME:-}"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --system=false -L "module-null-sink sink_name=kvnull rate=44100 channels=2" \
    -L "module-native-protocol-unix auth-anonymous=1" \
    >"$work/pulse.log" 2>&1 &
  ppid=$!
  ok=""
  for _ in $(seq 1 50); do
    if pactl info >/dev/null 2>&1; then ok=1; break; fi
    sleep 0.1
  done
  if [ -n "$ok" ]; then
    pactl set-default-source kvnull.monitor >/dev/null 2>&1
    pactl set-default-sink kvnull >/dev/null 2>&1
    export KV_TEST_PULSE=1
    pids+=("$ppid")
    echo "PulseAudio null sink ready"
  else
    kill "$ppid" 2>/dev/null
    unset PULSE_RUNTIME_PATH
    echo "no PulseAudio server: the synthetic tone stands in"
  fi
fi

jobs="${KV_TEST_JOBS:-$(nproc)}"
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"

#!/usr/bin/env bash
# Checks the layers' include rule, then runs every ctest test with what the
# tests need around them: a private Xvfb display (-noreset) and, when one
# can start, a private PulseAudio server whose null sink's monitor is the
# default source. Both are stopped afterwards, whatever the result.
set -uo pipefail
build="${1:-build}"
shift || true
. "$(dirname "$0")/lib/testenv.sh"
kv_env_init kvtest-run || exit 1

# The include rule of the layers first: a violation fails the run.
bash "$(dirname "$0")/check-layers.sh" || exit 1
# The sources as .clang-format lays them out: a file that differs fails the run
# (scripts/check-format.sh --fix lays it out).
bash "$(dirname "$0")/check-format.sh" || exit 1

if kv_env_start_display 1920x1080x24; then
  echo "Xvfb on $DISPLAY"
else
  # Not the caller's own display instead: the display tests skip.
  unset DISPLAY
  echo "no Xvfb: display tests will skip"
fi

if command -v pulseaudio >/dev/null; then
  if kv_env_start_audio; then
    export KV_TEST_PULSE=1
    echo "PulseAudio null sink ready"
  else
    echo "no PulseAudio server: the synthetic tone stands in"
  fi
fi

# Three times as many tests as processors: most of a test's time is waiting
# (real time recordings, servers, timers), a third of it on a processor; the
# end-to-end tests take two slots each (cmake/KV.cmake). On two busy cores
# (busy loops and an fsync writer beside) the suite passed so too.
# At most 12 at once: more was never tried.
jobs=$(($(nproc) * 3))
((jobs > 12)) && jobs=12
jobs="${KV_TEST_JOBS:-$jobs}"
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"

#!/usr/bin/env bash
# Runs a command on the test environment's private Xvfb display (1920x1080)
# and, when one can start, a private PulseAudio null sink, as make test does;
# both are stopped afterwards.
#
#   bash bench/with-testenv.sh build/bench/kv_bench_player [ARG...]
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/testenv.sh"
kv_env_init kvbench || exit 1
kv_env_start_display 1920x1080x24 || {
  echo "no Xvfb display could start" >&2
  exit 1
}
if command -v pulseaudio >/dev/null && kv_env_start_audio; then
  echo "PulseAudio null sink ready" >&2
else
  echo "no PulseAudio server: no sound output" >&2
fi
"$@"

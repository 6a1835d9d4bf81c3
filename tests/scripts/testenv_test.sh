#!/usr/bin/env bash
# scripts/lib/testenv.sh against a real Xvfb and PulseAudio: what it starts
# answers, is private, and is gone after the script that started it ends,
# however it ends; what fails to start leaves the environment as it was.
set -uo pipefail
lib="$1"
command -v Xvfb >/dev/null && command -v xdpyinfo >/dev/null || { echo "no Xvfb: skipped"; exit 77; }
scratch="$(mktemp -d /tmp/kvenvtest.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# ---- Two displays side by side, each at its size, both stopped -----------------
(
  . "$lib"
  kv_env_init kvenvtest || exit 1
  kv_env_start_display 320x240x24 || { echo "FAILED: the first display did not start"; exit 1; }
  first="$DISPLAY" first_pid="${KV_ENV_PIDS[-1]}"
  kv_env_start_display 640x480x24 || { echo "FAILED: the second display did not start"; exit 1; }
  second="$DISPLAY" second_pid="${KV_ENV_PIDS[-1]}"
  rc=0
  [ "$first" != "$second" ] || { echo "FAILED: both servers on $first"; rc=1; }
  [[ "$(xdpyinfo -display "$first")" =~ dimensions:\ *320x240\  ]] || { echo "FAILED: $first is not 320x240"; rc=1; }
  [[ "$(xdpyinfo -display "$second")" =~ dimensions:\ *640x480\  ]] || { echo "FAILED: $second is not 640x480"; rc=1; }
  work="$KV_ENV_WORK"
  kv_env_stop
  for p in "$first_pid" "$second_pid"; do gone "$p" || { echo "FAILED: Xvfb $p still runs"; rc=1; }; done
  [ ! -e "$work" ] || { echo "FAILED: $work is left"; rc=1; }
  exit "$rc"
) || failed=1

# ---- The private sound server, even with another one named in PULSE_SERVER -----
if command -v pulseaudio >/dev/null && command -v pactl >/dev/null; then
  (
    . "$lib"
    kv_env_init kvenvtest || exit 1
    export PULSE_SERVER="unix:$scratch/elsewhere/native"
    kv_env_start_audio || { echo "FAILED: the private PulseAudio did not start"; cat "$KV_ENV_WORK/pulse.log"; exit 1; }
    rc=0
    [ "$PULSE_SERVER" = "unix:$KV_ENV_WORK/pulse-runtime/pulse/native" ] || { echo "FAILED: PULSE_SERVER=$PULSE_SERVER"; rc=1; }
    info="$(pactl info 2>&1)"
    grep -q '^Default Sink: kvnull$' <<<"$info" || { echo "FAILED: default sink: $info"; rc=1; }
    grep -q '^Default Source: kvnull.monitor$' <<<"$info" || { echo "FAILED: default source: $info"; rc=1; }
    pid="${KV_ENV_PIDS[-1]}"
    kv_env_stop
    gone "$pid" || { echo "FAILED: pulseaudio $pid still runs"; rc=1; }
    exit "$rc"
  ) || failed=1
else
  echo "no PulseAudio: its case skipped"
fi

# ---- Servers that cannot start: nothing kept, the environment as it was ----------
mkdir -p "$scratch/bin"
printf '#!/bin/sh\nexit 1\n' >"$scratch/bin/Xvfb"
printf '#!/bin/sh\nexit 1\n' >"$scratch/bin/pulseaudio"
chmod +x "$scratch/bin/Xvfb" "$scratch/bin/pulseaudio"
if ! command -v pactl >/dev/null; then printf '#!/bin/sh\nexit 1\n' >"$scratch/bin/pactl"; chmod +x "$scratch/bin/pactl"; fi
(
  . "$lib"
  kv_env_init kvenvtest || exit 1
  export PATH="$scratch/bin:$PATH" DISPLAY=":4242" XDG_RUNTIME_DIR="$scratch/runtime"
  unset PULSE_RUNTIME_PATH
  export PULSE_SERVER="unix:$scratch/theirs"
  rc=0
  kv_env_start_display && { echo "FAILED: a display that did not start reported as started"; rc=1; }
  kv_env_start_audio && { echo "FAILED: a sound server that did not start reported as started"; rc=1; }
  [ "$DISPLAY" = ":4242" ] || { echo "FAILED: DISPLAY became $DISPLAY"; rc=1; }
  [ "$XDG_RUNTIME_DIR" = "$scratch/runtime" ] || { echo "FAILED: XDG_RUNTIME_DIR became $XDG_RUNTIME_DIR"; rc=1; }
  [ "$PULSE_SERVER" = "unix:$scratch/theirs" ] || { echo "FAILED: PULSE_SERVER became $PULSE_SERVER"; rc=1; }
  [ -z "${PULSE_RUNTIME_PATH+set}" ] || { echo "FAILED: PULSE_RUNTIME_PATH became $PULSE_RUNTIME_PATH"; rc=1; }
  [ ${#KV_ENV_PIDS[@]} -eq 0 ] || { echo "FAILED: keeps ${KV_ENV_PIDS[*]}"; rc=1; }
  exit "$rc"
) || failed=1

# ---- A script that ends leaves nothing behind and keeps its exit status -------------
# It reports its processes and folder, then ends by exit 3 or by SIGTERM while
# it waits for a command of its own.
cat >"$scratch/user.sh" <<SCRIPT
set -uo pipefail
. "$lib"
kv_env_init kvenvtest || exit 1
kv_env_start_display 320x240x24 || exit 1
# Stopped right after they start, some are still between fork and exec.
for _ in 1 2 3 4 5 6 7 8 9 10; do kv_env_spawn sleep 600; done
echo "\${KV_ENV_PIDS[*]} \$KV_ENV_WORK" >"$scratch/started"
if [ "\${1:-}" = wait ]; then
  sleep 600 &
  echo "\$!" >"$scratch/own"
  wait
fi
exit 3
SCRIPT
for how in exit term; do
  rm -f "$scratch/started"
  if [ "$how" = exit ]; then
    bash "$scratch/user.sh"
    status=$?
    expected=3
  else
    bash "$scratch/user.sh" wait &
    user=$!
    for _ in $(seq 1 200); do [ -s "$scratch/own" ] && break; sleep 0.1; done
    kill -TERM "$user"
    wait "$user"
    status=$?
    expected=143
  fi
  [ -s "$scratch/started" ] || { fail "$how: the script did not start its display"; continue; }
  [ "$status" -eq "$expected" ] || fail "$how: exit status $status, not $expected"
  read -r -a started <"$scratch/started"
  work="${started[-1]}"
  for p in "${started[@]:0:${#started[@]}-1}"; do gone "$p" || fail "$how: process $p still runs"; done
  [ ! -e "$work" ] || fail "$how: $work is left"
done

# The SIGTERM case's own sleep is not the library's to stop.
[ -s "$scratch/own" ] && kill "$(cat "$scratch/own")" 2>/dev/null
exit "$failed"

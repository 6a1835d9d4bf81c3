# The private environment that make test, make run and the benchmarks start
# around what they run; sourced, never run. Everything it starts runs in its
# own session (so that Ctrl-C reaches only the foreground program, which may
# still need the display and the sound server while it stops) and is stopped
# on exit, newest first; nothing it did not start is touched.
#
#   kv_env_init NAME              private folder $KV_ENV_WORK (/tmp/NAME.XXXXXX);
#                                 kv_env_stop runs on exit
#   kv_env_start_display [WxHxD]  a private Xvfb (default 1920x1080x24);
#                                 exports DISPLAY
#   kv_env_start_audio            a private PulseAudio whose null sink "kvnull"
#                                 is the default sink and its monitor the
#                                 default source; exports XDG_RUNTIME_DIR,
#                                 PULSE_RUNTIME_PATH and PULSE_SERVER
#   kv_env_spawn CMD [ARG...]     CMD in the background, stopped on exit; its
#                                 pid is the last of KV_ENV_PIDS
#   kv_env_stop                   stops all of the above, removes $KV_ENV_WORK
#
# The start functions return non-zero, and leave the environment as it was,
# when their server does not answer within about half a minute; their logs are
# $KV_ENV_WORK/xvfb.log and $KV_ENV_WORK/pulse.log. Safe under set -u.

KV_ENV_WORK="${KV_ENV_WORK:-}"
KV_ENV_PIDS=()

kv_env_init() {
  KV_ENV_WORK="$(mktemp -d "/tmp/${1:-kvenv}.XXXXXX")" || return 1
  trap kv_env_stop EXIT
}

kv_env_spawn() {
  setsid "$@" &
  KV_ENV_PIDS+=("$!")
}

# True while the process is a running child of this shell: not once it has
# ended (a zombie included), nor when its number now names someone else's.
kv_env_ours() {
  local stat state ppid
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  read -r state ppid _ <<<"${stat##*) }"
  [ "$state" != Z ] && [ "$ppid" = "$BASHPID" ]
}

# Waits for a process that has been sent SIGTERM and reaps it. A signal
# that arrives between fork and exec is lost (bash's own handlers are still
# in place then), so it is sent again each second until the process ends.
kv_env_reap() {
  local n=0
  while kv_env_ours "$1"; do
    sleep 0.1
    ((++n % 10)) || kill "$1" 2>/dev/null
  done
  wait "$1" 2>/dev/null
}

kv_env_end() {
  kv_env_ours "$1" && kill "$1" 2>/dev/null
  kv_env_reap "$1"
}

kv_env_stop() {
  local i
  for ((i = ${#KV_ENV_PIDS[@]} - 1; i >= 0; i--)); do
    kv_env_ours "${KV_ENV_PIDS[i]}" && kill "${KV_ENV_PIDS[i]}" 2>/dev/null
  done
  for ((i = ${#KV_ENV_PIDS[@]} - 1; i >= 0; i--)); do kv_env_reap "${KV_ENV_PIDS[i]}"; done
  KV_ENV_PIDS=()
  [ -n "$KV_ENV_WORK" ] && rm -rf "$KV_ENV_WORK"
  KV_ENV_WORK=""
}

# Xvfb chooses a free display itself and writes its number to fd 3 once it
# listens: no guessing from lock files, no race with another server.
kv_env_start_display() {
  local screen="${1:-1920x1080x24}" out="$KV_ENV_WORK/xvfb.display" number="" pid i
  command -v Xvfb >/dev/null && command -v xdpyinfo >/dev/null || return 1
  : >"$out" || return 1
  setsid Xvfb -displayfd 3 -screen 0 "$screen" -noreset -nolisten tcp \
    3>"$out" >"$KV_ENV_WORK/xvfb.log" 2>&1 &
  pid=$!
  for ((i = 0; i < 300; i++)); do
    # read succeeds only on a whole line: the number has been written.
    read -r number <"$out" && break
    number=""
    kv_env_ours "$pid" || break
    sleep 0.1
  done
  if [[ "$number" =~ ^[0-9]+$ ]]; then
    for ((i = 0; i < 50; i++)); do
      xdpyinfo -display ":$number" >/dev/null 2>&1 && break
      kv_env_ours "$pid" || break
      sleep 0.1
    done
    if xdpyinfo -display ":$number" >/dev/null 2>&1; then
      KV_ENV_PIDS+=("$pid")
      export DISPLAY=":$number"
      return 0
    fi
  fi
  kv_env_end "$pid"
  return 1
}

# PULSE_SERVER names the private socket so that a server inherited from the
# caller's environment is neither checked nor used in its place.
kv_env_start_audio() {
  local runtime="$KV_ENV_WORK/pulse-runtime" pid ok="" i
  local saved_xdg="${XDG_RUNTIME_DIR-}" had_xdg="${XDG_RUNTIME_DIR+1}"
  local saved_path="${PULSE_RUNTIME_PATH-}" had_path="${PULSE_RUNTIME_PATH+1}"
  local saved_server="${PULSE_SERVER-}" had_server="${PULSE_SERVER+1}"
  command -v pulseaudio >/dev/null && command -v pactl >/dev/null || return 1
  mkdir -p "$runtime" && chmod 700 "$runtime" || return 1
  export XDG_RUNTIME_DIR="$runtime"
  export PULSE_RUNTIME_PATH="$runtime/pulse"
  export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
  setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --system=false -L "module-null-sink sink_name=kvnull rate=44100 channels=2" \
    -L "module-native-protocol-unix auth-anonymous=1" >"$KV_ENV_WORK/pulse.log" 2>&1 &
  pid=$!
  for ((i = 0; i < 300; i++)); do
    if pactl info >/dev/null 2>&1; then ok=1; break; fi
    kv_env_ours "$pid" || break
    sleep 0.1
  done
  if [ -n "$ok" ]; then
    KV_ENV_PIDS+=("$pid")
    pactl set-default-source kvnull.monitor >/dev/null 2>&1
    pactl set-default-sink kvnull >/dev/null 2>&1
    return 0
  fi
  kv_env_end "$pid"
  if [ -n "$had_xdg" ]; then export XDG_RUNTIME_DIR="$saved_xdg"; else unset XDG_RUNTIME_DIR; fi
  if [ -n "$had_path" ]; then export PULSE_RUNTIME_PATH="$saved_path"; else unset PULSE_RUNTIME_PATH; fi
  if [ -n "$had_server" ]; then export PULSE_SERVER="$saved_server"; else unset PULSE_SERVER; fi
  return 1
}

#!/usr/bin/env bash
# Starts the product: the stand-in service on 127.0.0.1 (servers "Loopback"
# and "Europe", a demo account with a fresh random password) and the
# application pointed at it.
#  - With a display that answers ($DISPLAY), kova-recorder opens on the
#    sign-in screen with the demo e-mail filled in; the demo password is in a
#    private file whose path is printed.
#  - Without one, a private Xvfb kept busy by kv_xanimate stands in and the
#    headless driver kova-appdrive walks the main road through the window:
#    sign in, broadcast and record for KV_RUN_SECONDS each (default 10), the
#    gallery (play, save to Videos, delete, each chosen from the recording's
#    menu with real X input), sign out; screenshots go to <build>/run-shots.
# The microphone is the running sound server, else a private PulseAudio
# null sink (else the synthetic tone, headless only). The application's
# settings and caches live in a private folder for the run; its recordings
# stay between runs in $KV_RUN_HOME (default <build>/run-home), so the
# gallery shows earlier ones. The user's own settings and recordings are
# never touched. Whatever it starts is stopped at the end; what the ingest
# received and which recordings exist are summarised.
set -uo pipefail
build="${1:-build}"

seconds="${KV_RUN_SECONDS:-10}"
if ! [[ "$seconds" =~ ^[0-9]+([.][0-9]+)?$ ]] || [[ "$seconds" =~ ^0+([.]0+)?$ ]]; then
  echo "run: KV_RUN_SECONDS must be a number of seconds above 0 (got '$seconds')" >&2
  exit 2
fi
build="$(cd "$build" && pwd)" || exit 2
app="$build/app/kova-recorder"
appdrive="$build/tools/appdrive/kova-appdrive"
service="$build/tools/service/kova-service"
animate="$build/bench/kv_xanimate"
for tool in "$app" "$appdrive" "$service"; do
  [ -x "$tool" ] || { echo "run: missing $tool (run 'make build' first)" >&2; exit 2; }
done

. "$(dirname "${BASH_SOURCE[0]}")/lib/testenv.sh"
kv_env_init kvrun || exit 1
work="$KV_ENV_WORK"
# Helpers run in their own session (kv_env_spawn) so that Ctrl-C reaches
# only the broadcast, which then stops cleanly while they still serve it.
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- X display ---------------------------------------------------------------
interactive=""
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  interactive=1
  echo "run: the application opens on the display $DISPLAY"
else
  unset DISPLAY
  if ! kv_env_start_display 1280x720x24; then
    echo "run: no X display answers and no private Xvfb could start" >&2
    exit 1
  fi
  echo "run: no display: the headless driver runs the application on a private Xvfb ($DISPLAY)"
  if [ -x "$animate" ]; then
    kv_env_spawn "$animate"
  else
    echo "run: $animate is missing: the private display stays still"
  fi
fi

# ---- Microphone --------------------------------------------------------------
tone=()
if command -v pactl >/dev/null && pactl info >/dev/null 2>&1; then
  echo "run: microphone: the default source of the running sound server"
elif kv_env_start_audio; then
  echo "run: microphone: a private PulseAudio server (its null sink's monitor: silence)"
else
  tone=(--tone)
  echo "run: no sound server: a synthetic 440 Hz tone stands in for the microphone"
fi

# ---- Stand-in service ----------------------------------------------------------
# New API credentials and a demo password for every run, handed over in a
# private seed file and in the driver's environment, never on a command line.
random_hex() { od -An -tx1 -N16 /dev/urandom | tr -d ' \n'; }
api_key="$(random_hex)"
api_secret="$(random_hex)"
password="$(random_hex)"
demo_email="demo@kova.invalid"
(umask 077 && cat >"$work/seed.json" <<EOF
{"api_key": "$api_key", "api_secret": "$api_secret",
 "servers": [{"id": "lo", "label": "Loopback", "region": "local"},
             {"id": "eu", "label": "Europe", "region": "eu"}],
 "accounts": [{"username": "demo", "email": "$demo_email", "password": "$password"}]}
EOF
printf '%s\n' "$password" >"$work/demo-password"
)
streams="$build/run-streams/$(date +%Y%m%d-%H%M%S)-$$"
mkdir -p "$streams"
kv_env_spawn "$service" --state-dir "$work/service" --streams-dir "$streams" --accounts "$work/seed.json" \
  >"$work/service.out" 2>"$work/service.log"
spid="${KV_ENV_PIDS[-1]}"
for _ in $(seq 1 300); do
  grep -qx ready "$work/service.out" 2>/dev/null && break
  kill -0 "$spid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -qx ready "$work/service.out" 2>/dev/null; then
  echo "run: the stand-in service did not start:" >&2
  tail -n 20 "$work/service.log" >&2
  exit 1
fi
api_url="$(sed -n 's/^api_url=//p' "$work/service.out")"
ca_file="$(sed -n 's/^ca_file=//p' "$work/service.out")"
realtime_host="$(sed -n 's/^realtime_host=//p' "$work/service.out")"
case "$api_url" in
  https://127.0.0.1:*) ;;
  *) echo "run: the service reports an unexpected address '$api_url'" >&2; exit 1 ;;
esac
echo "run: stand-in service at $api_url (demo account $demo_email)"

# ---- The application -----------------------------------------------------------
run_home="${KV_RUN_HOME:-$build/run-home}"
mkdir -p "$run_home/data" && chmod 700 "$run_home" "$run_home/data"
run_home="$(cd "$run_home" && pwd)"
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$run_home/data"
conf="$XDG_CONFIG_HOME/kova-recorder"
(umask 077 && mkdir -p "$conf" "$XDG_CACHE_HOME" && cat >"$conf/edition.json" <<EOF
{"apiBaseUrl": "$api_url", "apiKey": "$api_key", "apiSecret": "$api_secret", "caFile": "$ca_file",
 "realtimeHost": "$realtime_host",
 "viewerPageKova": "https://127.0.0.1/viewer", "viewerPageTamo": "https://127.0.0.1/viewer"}
EOF
cat >"$conf/defaults.json" <<EOF
{"tvkova.all.store.models.account_last_email": "$demo_email"}
EOF
# "Save to Camera Roll" copies into the run home's Videos, never the user's.
mkdir -p "$run_home/Videos"
printf 'XDG_VIDEOS_DIR="%s"\n' "$run_home/Videos" >"$XDG_CONFIG_HOME/user-dirs.dirs"
)
docs="$XDG_DATA_HOME/kova-recorder/Documents"
# The application logs info and above (KOVA_LOG_LEVEL=debug or verbose for
# more); keep its log beside the recordings.
log="$run_home/kova-recorder.log"
export KOVA_EDITION_FILE="$conf/edition.json"
# The driver is not beside the application: point it at the build's resources.
export KOVA_BUNDLE_DIR="$build/app/Resources"
if [ -n "$interactive" ]; then
  echo "run: sign in as $demo_email; the password is in $work/demo-password (removed when the window closes)"
  echo "run: the application's log: $log"
  "$app" 2>"$log"
  status=$?
else
  shots="$build/run-shots"
  mkdir -p "$shots"
  echo "run: the application's log: $log"
  KOVA_DEMO_EMAIL="$demo_email" KOVA_DEMO_PASSWORD_FILE="$work/demo-password" \
    "$appdrive" --seconds "$seconds" --shots "$shots" "${tone[@]}" 2>"$log"
  status=$?
  echo "run: screenshots of each step are in $shots"
fi
# The service ends the cast when it reads the close frame; give it a moment.
sleep 0.5

shopt -s nullglob
files=("$streams"/*.ts)
if [ ${#files[@]} -eq 0 ]; then
  echo "run: the service received no stream"
  rmdir "$streams" 2>/dev/null
  [ -z "$interactive" ] && [ "$status" -eq 0 ] && status=1
else
  for f in "${files[@]}"; do
    echo "run: received stream: $f ($(stat -c %s "$f") bytes)"
    if command -v ffprobe >/dev/null; then
      # Streams are listed once more under their MPEG-TS program: keep one of each.
      ffprobe -v error -show_entries stream=index,codec_type,codec_name,width,height,sample_rate,channels \
        -of compact=p=0 "$f" 2>/dev/null | sort -u | awk -F'|' '
          NF > 1 {
            delete v
            for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
            line = "run:   stream " v["index"] ": " v["codec_type"] " " v["codec_name"]
            if (v["codec_type"] == "video") line = line " " v["width"] "x" v["height"]
            if (v["codec_type"] == "audio") line = line " " v["sample_rate"] " Hz, " v["channels"] " channels"
            print line
          }'
      duration="$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$f" 2>/dev/null)"
      echo "run:   duration: ${duration:-unknown} s"
    fi
  done
fi
recordings=()
for f in "$docs"/*.MP4 "$docs"/*.MOV "$docs"/*.mp4 "$docs"/*.mov; do
  [ -f "$f" ] && recordings+=("$f")
done
if [ ${#recordings[@]} -eq 0 ]; then
  echo "run: no recordings in $docs"
else
  echo "run: recordings in $docs:"
  for f in "${recordings[@]}"; do
    duration=""
    command -v ffprobe >/dev/null &&
      duration="$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$f" 2>/dev/null)"
    echo "run:   $(basename "$f") ($(stat -c %s "$f") bytes${duration:+, $duration s})"
  done
fi
exit "$status"

#!/usr/bin/env bash
# Checks the include rule of the layers (docs/ARCHITECTURE.md): platform
# includes no kit and no app; kits include no app; the recording kit
# includes only itself, platform/dispatch, platform/media and the
# foundation's log; nothing below app/ includes Qt but platform/qt and
# NLUtility/ui. Prints one line per violation and fails when there is one.
set -uo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root" || exit 2
kits='recording_kit|NLUtility|KTComm|VMediaKit'
bad=0

# file:line:include for each quoted or angled include of the given folders.
includes() {
  grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "$@" 2>/dev/null |
    sed -E 's/^([^:]*):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]*)[>"].*/\1:\2:\3/'
}

report() {  # file:line:include, reason
  echo "$1: $2"
  bad=1
}

while IFS= read -r hit; do
  file="${hit%%:*}"; rest="${hit#*:}"; line="${rest%%:*}"; inc="${rest#*:}"
  where="$file:$line includes $inc"
  case "$file" in
    platform/*)
      [[ "$inc" =~ ^($kits|app)/ ]] && report "$where" "platform must not include kits or the application" ;;
    recording_kit/*)
      if [[ "$inc" =~ ^(platform|$kits|app)/ ]] &&
         ! [[ "$inc" =~ ^(recording_kit/|platform/dispatch/|platform/media/|platform/foundation/Log\.h$) ]]; then
        report "$where" "the recording kit includes only itself, platform/dispatch, platform/media and platform/foundation/Log.h"
      fi ;;
    NLUtility/*|KTComm/*|VMediaKit/*)
      [[ "$inc" =~ ^app/ ]] && report "$where" "kits must not include the application" ;;
  esac
  case "$file" in
    platform/qt/*|NLUtility/ui/*) ;;
    *) [[ "$inc" =~ ^(Q[A-Z][A-Za-z]*|Qt[A-Za-z]*/.*|Qt[A-Z][A-Za-z]*)$ ]] &&
         report "$where" "only platform/qt and NLUtility/ui include Qt below app/" ;;
  esac
done < <(includes platform recording_kit NLUtility KTComm VMediaKit)

[ "$bad" -eq 0 ] && echo "layers: include rule kept"
exit "$bad"

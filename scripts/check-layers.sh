#!/usr/bin/env bash
# Checks the include rule of the layers (docs/ARCHITECTURE.md): platform
# includes no kit and no app; kits include no app; the recording kit
# includes only itself, platform/dispatch, platform/media, the
# foundation's log and its backends registry; nothing below app/ includes
# Qt but platform/qt and NLUtility/ui; the application core (app/core)
# includes no widget: of Qt only its core module, no screen of app/ or
# app/LSLogin, nothing of NLUtility/ui and of platform/qt only the URL
# opener. Product code (app/, kits, platform/)
# includes nothing of platform/testing and calls no ...ForTesting function.
# Prints one line per violation and fails when there is one.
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
         ! [[ "$inc" =~ ^(recording_kit/|platform/dispatch/|platform/media/|platform/foundation/(Log|Backends)\.h$) ]]; then
        report "$where" "the recording kit includes only itself, platform/dispatch, platform/media and platform/foundation/{Log,Backends}.h"
      fi ;;
    NLUtility/*|KTComm/*|VMediaKit/*)
      [[ "$inc" =~ ^app/ ]] && report "$where" "kits must not include the application" ;;
  esac
  case "$file" in
    app/core/*)
      if [[ "$inc" =~ ^(app/LSLogin/|app/[^/]*(Controller|Cell|Window|Delegate|Storyboard|Settings|Follower)\.h$|NLUtility/ui/|platform/qt/) ]] &&
         [[ "$inc" != platform/qt/UrlOpener.h ]]; then
        report "$where" "the application core includes no screen or widget"
      fi
      if [[ "$inc" =~ ^(Q[A-Z][A-Za-z]*|Qt[A-Za-z]*/.*)$ ]] &&
         ! [[ "$inc" =~ ^(QtCore/.*|Q(Url|UrlQuery|String|StringList|ByteArray|Object|Pointer|Timer|Variant|Dir|File|FileInfo|Locale|DateTime|Debug|CoreApplication|Json[A-Za-z]*))$ ]]; then
        report "$where" "the application core includes only Qt's core module"
      fi ;;
  esac
  case "$file" in
    platform/testing/*) ;;
    *) [[ "$inc" =~ ^platform/testing/ ]] && report "$where" "product code must not include the test fakes" ;;
  esac
  case "$file" in
    platform/qt/*|NLUtility/ui/*|app/*) ;;
    *) [[ "$inc" =~ ^(Q[A-Z][A-Za-z]*|Qt[A-Za-z]*/.*|Qt[A-Z][A-Za-z]*)$ ]] &&
         report "$where" "only platform/qt and NLUtility/ui include Qt below app/" ;;
  esac
done < <(includes platform recording_kit NLUtility KTComm VMediaKit app)

# A ...ForTesting function is declared and defined in product code and called
# only by tests: a line naming one with no return type before it is a call.
call='([A-Za-z_][A-Za-z0-9_]*ForTesting)[[:space:]]*\('
decl='^[[:space:]]*((static|virtual|inline)[[:space:]]+)*[A-Za-z_][A-Za-z0-9_:<>]*[*&]?[[:space:]]+([A-Za-z_][A-Za-z0-9_]*::)*[A-Za-z_][A-Za-z0-9_]*ForTesting[[:space:]]*\('
while IFS= read -r hit; do
  file="${hit%%:*}"; rest="${hit#*:}"; line="${rest%%:*}"; code="${rest#*:}"; code="${code%%//*}"
  [[ "$code" =~ $call ]] || continue
  name="${BASH_REMATCH[1]}"
  [[ "$code" =~ $decl ]] && [[ "$code" != *return* ]] && continue
  report "$file:$line calls $name" "only tests call ...ForTesting functions"
done < <(grep -rnE --include='*.h' --include='*.cpp' 'ForTesting[[:space:]]*\(' \
           app recording_kit NLUtility KTComm VMediaKit platform 2>/dev/null | grep -v '^platform/testing/')

[ "$bad" -eq 0 ] && echo "layers: include rule kept"
exit "$bad"

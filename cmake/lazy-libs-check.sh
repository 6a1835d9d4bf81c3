#!/bin/sh
# After the link of a program with kv_lazy_libraries (see LazyLibs.cmake):
#   lazy-libs-check.sh <program> <nm> <readelf> <shared libraries...>
# fails (and removes the program) when one of the libraries is still loaded
# at start: the program's own sources call one of its functions (only the
# libraries it links are scanned for stand-ins) or use its data, which no
# stand-in can hold.
set -eu
program=$1 nm=$2 readelf=$3
shift 3
soname() { "$readelf" -d "$(readlink -f "$1")" | sed -n 's/.*(SONAME)[^[]*\[\([^]]*\)\].*/\1/p' | head -n 1; }
needed=$("$readelf" -d "$program" | sed -n 's/.*(NEEDED)[^[]*\[\([^]]*\)\].*/\1/p')
bad=""
for lib in "$@"; do
  name=$(soname "$lib")
  if printf '%s\n' "$needed" | grep -qxF "$name"; then bad="$bad $name"; fi
done
[ -z "$bad" ] && exit 0
{
  echo "$program loads$bad at start instead of on first use; it takes from them:"
  for lib in "$@"; do "$nm" -D --defined-only --format=posix "$(readlink -f "$lib")"; done |
    awk '{ sub(/@.*/, "", $1); print $1 }' | sort -u >"$program.exports"
  "$nm" -D --undefined-only --format=posix "$program" | awk '{ sub(/@.*/, "", $1); print $1 }' | sort -u |
    comm -12 - "$program.exports" | sed 's/^/  /'
  rm -f "$program.exports"
} >&2
rm -f "$program"
exit 1

#!/bin/sh
# Writes the lazy stand-ins of kv_lazy_libraries (see LazyLibs.cmake):
#   lazy-libs-gen.sh <out.cpp> <template.in> <nm> <readelf> <library files...>
# Thousands of symbols: awk does in a moment what a CMake loop took minutes for.
set -eu
out=$1 template=$2 nm=$3 readelf=$4
shift 4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
: >"$tmp/sonames"
: >"$tmp/symbols"
index=0
for lib in "$@"; do
  real=$(readlink -f "$lib")
  "$readelf" -d "$real" >"$tmp/dynamic" || { echo "cannot read $lib" >&2; exit 1; }
  soname=$(sed -n 's/.*(SONAME)[^[]*\[\([^]]*\)\].*/\1/p' "$tmp/dynamic" | head -n 1)
  [ -n "$soname" ] || { echo "no soname in $lib" >&2; exit 1; }
  printf '    "%s",\n' "$soname" >>"$tmp/sonames"
  "$nm" -D --defined-only --format=posix "$real" >"$tmp/nm" || { echo "cannot list the symbols of $lib" >&2; exit 1; }
  awk -v lib="$index" '{ print lib, $0 }' "$tmp/nm" >>"$tmp/symbols"
  index=$((index + 1))
done

# "lib name[@@version] type value size": functions only (T, i; weak ones are
# inline or template code the program may hold itself); a non-default
# version (one @) is an old alias of a listed name.
awk -v table="$tmp/table" -v stubs="$tmp/stubs" -v countfile="$tmp/count" '
  ($3 == "T" || $3 == "i") {
    name = $2
    at = index(name, "@")
    if (at > 0) {
      if (substr(name, at, 2) != "@@") next
      name = substr(name, 1, at - 1)
    }
    if (name !~ /^[A-Za-z_][A-Za-z0-9_]*$/ || name == "_init" || name == "_fini" || (name in seen)) next
    seen[name] = 1
    printf "    {%d, \"%s\"},\n", $1, name > table
    printf ".globl %s\n.hidden %s\n.type %s, @function\n%s:\n", name, name, name, name > stubs
    printf "  movq kv_lazy_slots+%d(%%rip), %%r11\n  testq %%r11, %%r11\n  jz 1f\n  jmp *%%r11\n", count * 8 > stubs
    printf "1: movl $%d, %%r10d\n  jmp kv_lazy_common\n.size %s, .-%s\n", count, name, name > stubs
    count++
  }
  END { print count + 0 > countfile }
' "$tmp/symbols"
: >>"$tmp/table"
: >>"$tmp/stubs"
count=$(cat "$tmp/count")

# The template with each @KV_LAZY_…@ replaced (a list placeholder keeps what
# follows it on its line).
awk -v sonames="$tmp/sonames" -v table="$tmp/table" -v stubs="$tmp/stubs" -v count="$count" '
  function insert(file, placeholder,   line, rest) {
    rest = substr($0, index($0, placeholder) + length(placeholder))
    while ((getline line < file) > 0) print line
    close(file)
    print rest
  }
  index($0, "@KV_LAZY_LIBS@") { insert(sonames, "@KV_LAZY_LIBS@"); next }
  index($0, "@KV_LAZY_TABLE@") { insert(table, "@KV_LAZY_TABLE@"); next }
  index($0, "@KV_LAZY_STUBS@") { insert(stubs, "@KV_LAZY_STUBS@"); next }
  { gsub(/@KV_LAZY_COUNT@/, count); print }
' "$template" >"$tmp/out.cpp"
if ! cmp -s "$tmp/out.cpp" "$out"; then cp "$tmp/out.cpp" "$out"; fi

#!/bin/sh
# Writes the stand-ins of kv_lazy_libraries (see LazyLibs.cmake):
#   lazy-libs-gen.sh <out.cpp> <template.in> <nm> <readelf> <shared libraries...> -- <static libraries...>
# A stand-in for each function of the shared libraries that the static
# libraries (the program's own code) leave undefined, nothing else; <out>
# with .sonames in place of .cpp lists the libraries that have one.
set -eu
out=$1 template=$2 nm=$3 readelf=$4
shift 4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
: >"$tmp/exports"
: >"$tmp/wanted"
index=0
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  real=$(readlink -f "$1")
  "$readelf" -d "$real" >"$tmp/dynamic" || { echo "cannot read $1" >&2; exit 1; }
  soname=$(sed -n 's/.*(SONAME)[^[]*\[\([^]]*\)\].*/\1/p' "$tmp/dynamic" | head -n 1)
  [ -n "$soname" ] || { echo "no soname in $1" >&2; exit 1; }
  echo "$soname" >"$tmp/soname.$index"
  # "name[@@version] type value size": functions only (T, i); a
  # non-default version (one @) is an old alias of a listed name.
  "$nm" -D --defined-only --format=posix "$real" |
    awk -v lib="$index" '($2 == "T" || $2 == "i") {
      name = $1; at = index(name, "@")
      if (at > 0) { if (substr(name, at, 2) != "@@") next; name = substr(name, 1, at - 1) }
      print name, lib
    }' >>"$tmp/exports" || { echo "cannot list the symbols of $1" >&2; exit 1; }
  index=$((index + 1))
  shift
done
[ $# -gt 0 ] && shift
for archive in "$@"; do
  "$nm" --undefined-only --format=posix "$archive" | awk '$2 == "U" { sub(/@.*/, "", $1); print $1 }' >>"$tmp/wanted" ||
    { echo "cannot list the symbols of $archive" >&2; exit 1; }
done

# Wanted names the libraries export, by library then name (first library
# wins a name two export), one index per function.
awk -v dir="$tmp" -v nlibs="$index" '
  FILENAME == dir "/wanted" { wanted[$1] = 1; next }
  ($1 in wanted) && !($1 in lib) { lib[$1] = $2 }
  END { for (n in lib) print lib[n], n }
' "$tmp/wanted" "$tmp/exports" | LC_ALL=C sort -k1,1n -k2,2 >"$tmp/chosen"

# Libraries without a wanted function are left out; the rest renumbered.
: >"$tmp/sonames"
: >"$tmp/libs"
used=0
i=0
while [ "$i" -lt "$index" ]; do
  if awk -v l="$i" '$1 == l { found = 1; exit } END { exit !found }' "$tmp/chosen"; then
    printf '    "%s",\n' "$(cat "$tmp/soname.$i")" >>"$tmp/libs"
    cat "$tmp/soname.$i" >>"$tmp/sonames"
    echo "$i $used" >>"$tmp/renumber"
    used=$((used + 1))
  fi
  i=$((i + 1))
done
[ "$used" -gt 0 ] || { echo "no function of these libraries is called" >&2; exit 1; }

awk -v table="$tmp/table" -v stubs="$tmp/stubs" -v renumber="$tmp/renumber" '
  BEGIN { while ((getline line < renumber) > 0) { split(line, p, " "); to[p[1]] = p[2] } }
  {
    name = $2
    printf "    {%d, \"%s\"},\n", to[$1], name > table
    # The slot is read without a frame: the call frame information of the
    # entry (return address at the stack pointer) holds throughout.
    printf ".p2align 4\n.globl %s\n.hidden %s\n.type %s, @function\n%s:\n  .cfi_startproc\n  endbr64\n", name, name, name, name > stubs
    printf "  movq kv_lazy_slots+%d(%%rip), %%r11\n  testq %%r11, %%r11\n  jz 1f\n  jmp *%%r11\n", NR * 8 - 8 > stubs
    printf "1: movl $%d, %%r10d\n  jmp kv_lazy_common\n  .cfi_endproc\n.size %s, .-%s\n", NR - 1, name, name > stubs
  }
' "$tmp/chosen"
count=$(wc -l <"$tmp/chosen" | tr -d ' ')

# The template with each @KV_LAZY_…@ replaced (a list placeholder keeps what
# follows it on its line).
awk -v libs="$tmp/libs" -v table="$tmp/table" -v stubs="$tmp/stubs" -v count="$count" '
  function insert(file, placeholder,   line, rest) {
    rest = substr($0, index($0, placeholder) + length(placeholder))
    while ((getline line < file) > 0) print line
    close(file)
    print rest
  }
  index($0, "@KV_LAZY_LIBS@") { insert(libs, "@KV_LAZY_LIBS@"); next }
  index($0, "@KV_LAZY_TABLE@") { insert(table, "@KV_LAZY_TABLE@"); next }
  index($0, "@KV_LAZY_STUBS@") { insert(stubs, "@KV_LAZY_STUBS@"); next }
  { gsub(/@KV_LAZY_COUNT@/, count); print }
' "$template" >"$tmp/out.cpp"
if ! cmp -s "$tmp/out.cpp" "$out"; then cp "$tmp/out.cpp" "$out"; fi
list="${out%.cpp}.sonames"
if ! cmp -s "$tmp/sonames" "$list"; then cp "$tmp/sonames" "$list"; fi

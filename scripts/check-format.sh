#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format: prints one line per file
# clang-format would change and fails when there is one. With --fix, formats
# those files in place instead. Takes the tracked *.h and *.cpp files of the
# git checkout, or every such file outside build folders when the tree is not
# a checkout. Other major versions of clang-format break lines differently, so
# clang-format-14 (Debian 12's) is preferred; CLANG_FORMAT overrides.
set -uo pipefail
fix=0
case "${1:-}" in
  --fix) fix=1 ;;
  "") ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root" || exit 2

cf="${CLANG_FORMAT:-}"
if [ -z "$cf" ]; then
  for c in clang-format-14 clang-format; do
    if command -v "$c" >/dev/null 2>&1; then cf="$c"; break; fi
  done
fi
if [ -z "$cf" ] || ! command -v "$cf" >/dev/null 2>&1; then
  echo "clang-format not found (scripts/deps.sh installs it)" >&2
  exit 2
fi
version="$("$cf" --version | sed -nE 's/.*version ([0-9]+)\..*/\1/p')"
[ "$version" = 14 ] || echo "note: $cf is version ${version:-unknown}, the settings are tuned for 14" >&2

files=()
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r f; do
    [ -f "$f" ] && files+=("$f")  # skips files deleted but not yet committed
  done < <(git ls-files -- '*.h' '*.cpp')
else
  while IFS= read -r f; do files+=("$f"); done < <(
    find . \( -path './build*' -o -path './.git' -o -path './.cache' \) -prune -o \
      -type f \( -name '*.h' -o -name '*.cpp' \) -print | sed 's|^\./||' | sort)
fi
[ ${#files[@]} -eq 0 ] && exit 0

if [ $fix -eq 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P 4 "$cf" -i --style=file
  exit $?
fi

# One run over all files (parallel runs would interleave their messages); a
# violation reads "file:line:col: error: code should be clang-formatted", so
# the files are taken from those lines.
out="$("$cf" --dry-run --Werror --style=file "${files[@]}" 2>&1)"
rc=$?
bad="$(printf '%s\n' "$out" | sed -nE 's/^(.*):[0-9]+:[0-9]+: error: code should be clang-formatted.*/\1/p' | sort -u)"
if [ -n "$bad" ]; then
  printf '%s\n' "$bad" | sed "s|^$root/||; s|\$|: not formatted (scripts/check-format.sh --fix)|"
  exit 1
fi
if [ $rc -ne 0 ]; then  # clang-format itself failed: a bad .clang-format, an unreadable file
  printf '%s\n' "$out" >&2
  exit 2
fi
exit 0

#!/usr/bin/env bash
# Installs the build into a private DESTDIR with `make install DESTDIR=...`
# (the default prefix /usr/local) and checks it as a packager and a user
# would: the files land where the desktop looks for them (and nothing else
# does), the program is stripped of its debug information (which the build
# tree's copy keeps), the menu entry and the metainfo validate, the entry's program and
# icon resolve inside the prefix, and the installed program, started from
# there with no build tree to fall back on, finds its resources under
# share/kova-recorder and checks a stored account with the stand-in service.
# Last, uninstalling removes every installed file.
set -uo pipefail
build="$(cd "$1" && pwd)" || exit 2
source_dir="$(cd "$2" && pwd)" || exit 2
service="$3"
prefix=/usr/local

work="$(mktemp -d /tmp/kvinstall.XXXXXX)" || exit 2
root="$work/root"
manifest="$build/install_manifest.txt"
saved=""
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  # The manifest of the user's own last install is put back.
  if [ -n "$saved" ]; then mv -f "$saved" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$work"
}
trap cleanup EXIT
if [ -e "$manifest" ]; then
  saved="$work/manifest.saved"
  cp -p "$manifest" "$saved"
fi
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# ---- Install ----------------------------------------------------------------
# As a user installs: the Makefile's own rule with the default prefix, for
# this build folder. The build is finished when the tests run, so the
# rule's build step must find nothing to do (as root it would otherwise
# leave files of root's in the user's build folder).
# A make above this test (make test) passes nothing down to it.
# The rule's set-up step installs missing packages with apt, which a test
# must never do: NO_DEPS=1 leaves it out. Stand-ins first on PATH for the
# package tools (which report every package missing) show it: any of them
# called fails the test, whatever this machine has installed.
guard="$work/no-apt"
mkdir -p "$guard"
for tool in apt apt-get dpkg-query sudo; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' "$tool" "$work/apt-called" >"$guard/$tool"
  chmod +x "$guard/$tool"
done
user_make() {
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u PREFIX -u JOBS PATH="$guard:$PATH" \
    make -C "$source_dir" --no-print-directory NO_DEPS=1 "$@"
}
if ! user_make install BUILD="$build" DESTDIR="$root" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  [ -e "$work/apt-called" ] && echo "FAILED: make install reached the package tools: $(cat "$work/apt-called")"
  echo "FAILED: make install"
  exit 1
fi
[ ! -e "$work/apt-called" ] || fail "make install reached the package tools: $(cat "$work/apt-called")"
if rebuilt="$(grep -E 'Building |Linking |Generating ' "$work/install.log")"; then
  fail "make install built again after a finished build: $rebuilt"
fi
p="$root$prefix"
installed=()
mapfile -t installed <"$manifest"

# Every file where the desktop and the resource locator look for it.
expect=(
  bin/kova-recorder
  share/applications/tv.kova.recorder.desktop
  share/metainfo/tv.kova.recorder.metainfo.xml
  share/kova-recorder/edition.json
  share/kova-recorder/Broadcast.bundle/Broadcast.plist
  share/kova-recorder/SUAbout.bundle
)
for size in 16 22 24 32 48 64 96 128; do
  expect+=("share/icons/hicolor/${size}x${size}/apps/tv.kova.recorder.png")
done
for f in "${expect[@]}"; do
  [ -e "$p/$f" ] || fail "$prefix/$f is not installed"
done
[ -x "$p/bin/kova-recorder" ] || fail "the installed program is not executable"
# Stripped as packages install programs; the build's copy keeps the debug
# information.
if ! sections="$(readelf -S --wide "$p/bin/kova-recorder")" || ! grep -q '\.text' <<<"$sections"; then
  fail "readelf cannot list the installed program's sections"
elif grep -qE '\.debug_|\.symtab' <<<"$sections"; then
  fail "the installed program carries debug information or a symbol table: $(grep -oE '\.(debug_[a-z_]+|symtab)' <<<"$sections" | tr '\n' ' ')"
fi
built="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
if [ "$built" = RelWithDebInfo ] || [ "$built" = Debug ]; then
  # Read whole before grep looks (grep -q stops early; with pipefail
  # readelf's broken pipe would read as a missing section).
  grep -q '\.debug_info' <<<"$(readelf -S --wide "$build/app/kova-recorder" 2>/dev/null)" ||
    fail "the build tree's program lost its debug information"
fi
for f in "$p"/share/icons/hicolor/*/apps/tv.kova.recorder.png; do
  size="$(basename "$(dirname "$(dirname "$f")")")"
  dims="$(file -b "$f" | grep -o '[0-9]* x [0-9]*' | tr -d ' ')"
  [ "$dims" = "$size" ] || fail "$f is $dims, not $size"
done
# Nothing but the program and its files: no tests, tools or headers, and
# nothing outside the prefix.
# The manifest lists the paths below the prefix, without DESTDIR.
for f in "${installed[@]}"; do
  case "$f" in
    "$prefix/bin/kova-recorder" | "$prefix/share/applications/tv.kova.recorder.desktop" | \
      "$prefix/share/metainfo/tv.kova.recorder.metainfo.xml" | \
      "$prefix/share/icons/hicolor/"*"/apps/tv.kova.recorder.png" | "$prefix/share/kova-recorder/"*) ;;
    *) fail "unexpected installed file $f" ;;
  esac
  [ -e "$root$f" ] || fail "$f is in the manifest but not installed"
done
[ ! -e "$p/share/kova-recorder/images" ] || fail "the images compiled into the program are installed as files"
[ "$(find "$root" -type f | wc -l)" -eq "${#installed[@]}" ] || fail "the manifest does not list every installed file"

# ---- What a package must depend on beyond NEEDED --------------------------------
# The libraries opened on first use are named in scripts/runtime-libs.txt:
# exactly those the build opens so, and each on this machine.
runtime_list="$source_dir/scripts/runtime-libs.txt"
mapfile -t runtime < <(grep -vE '^[[:space:]]*(#|$)' "$runtime_list" | awk '{ print $1 }')
[ "${#runtime[@]}" -gt 0 ] || fail "scripts/runtime-libs.txt names no library"
opened="$build/app/kova-recorder_lazy_libs.sonames"
if [ -e "$opened" ]; then
  listed="$(printf '%s\n' "${runtime[@]}" | sort)"
  built="$(sort "$opened")"
  [ "$listed" = "$built" ] ||
    fail "scripts/runtime-libs.txt lists $(echo $listed) but the program opens $(echo $built) on first use"
  dynamic="$(readelf -d "$p/bin/kova-recorder")"
  for lib in "${runtime[@]}"; do
    grep -qF "[$lib]" <<<"$dynamic" && fail "$lib is a NEEDED entry, not opened on first use"
  done
fi
known="$(/sbin/ldconfig -p 2>/dev/null || ldconfig -p)"
for lib in "${runtime[@]}"; do
  grep -qE "^[[:space:]]*$(printf '%s' "$lib" | sed 's/\./\\./g') " <<<"$known" || fail "$lib (scripts/runtime-libs.txt) is not installed"
done

# ---- The menu entry and the metainfo as the desktop reads them ------------------
desktop="$p/share/applications/tv.kova.recorder.desktop"
if ! out="$(desktop-file-validate "$desktop" 2>&1)" || [ -n "$out" ]; then
  fail "desktop-file-validate: $out"
fi
if ! out="$(appstreamcli validate --no-net --pedantic "$p/share/metainfo/tv.kova.recorder.metainfo.xml" 2>&1)"; then
  fail "appstreamcli validate: $out"
fi
exec_cmd="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")"
icon="$(sed -n 's/^Icon=//p' "$desktop")"
[ "$(PATH="$p/bin:/usr/bin:/bin" command -v "$exec_cmd")" = "$p/bin/kova-recorder" ] ||
  fail "the entry's Exec ($exec_cmd) is not the installed program"
[ -e "$p/share/icons/hicolor/48x48/apps/$icon.png" ] || fail "the entry's Icon ($icon) has no icon in hicolor"
grep -q "<launchable type=\"desktop-id\">$(basename "$desktop")</launchable>" \
  "$p/share/metainfo/tv.kova.recorder.metainfo.xml" || fail "the metainfo does not launch the menu entry"

# ---- The installed program against the stand-in service --------------------------
random_hex() { od -An -tx1 -N16 /dev/urandom | tr -d ' \n'; }
api_key="$(random_hex)" api_secret="$(random_hex)" token="$(random_hex)"
(umask 077 && cat >"$work/seed.json" <<SEED
{"api_key": "$api_key", "api_secret": "$api_secret",
 "servers": [{"id": "lo", "label": "Loopback", "region": "local"}],
 "accounts": [{"id": "inst", "token": "$token", "username": "inst", "email": "inst@kova.invalid",
               "password": "$(random_hex)"}]}
SEED
)
"$service" --state-dir "$work/service" --no-ingest --accounts "$work/seed.json" \
  >"$work/service.out" 2>"$work/service.log" &
pids+=("$!")
for _ in $(seq 1 300); do
  grep -qx ready "$work/service.out" 2>/dev/null && break
  sleep 0.1
done
grep -qx ready "$work/service.out" || { cat "$work/service.log"; echo "FAILED: the stand-in service did not start"; exit 1; }
api_url="$(sed -n 's/^api_url=//p' "$work/service.out")"
ca_file="$(sed -n 's/^ca_file=//p' "$work/service.out")"

# A fresh user: the account stored as a signed-in user's, no edition file of
# their own (the installed default, with the service's keys from the
# environment), and no way back to the build tree.
home="$work/home"
conf="$home/.config/kova-recorder"
mkdir -p "$conf" && chmod 700 "$home" "$home/.config" "$conf"
account="{\\\"id\\\":\\\"inst\\\",\\\"token\\\":\\\"$token\\\",\\\"username\\\":\\\"inst\\\"}"
(umask 077 && printf '{"tvkova.all.store.models.account": "%s"}\n' "$account" >"$conf/defaults.json")
docs="$home/.local/share/kova-recorder/Documents"
env -i PATH="$p/bin:/usr/bin:/bin" HOME="$home" TMPDIR="$work" QT_QPA_PLATFORM=offscreen \
  KOVA_API_URL="$api_url" KOVA_API_KEY="$api_key" KOVA_API_SECRET="$api_secret" KOVA_CA_FILE="$ca_file" \
  kova-recorder >"$work/app.out" 2>"$work/app.log" &
app=$!
pids+=("$app")
# A successful account check writes the broadcast settings with the
# account's servers; the settings strings beside them come from the
# installed Broadcast.bundle.
ok=""
for _ in $(seq 1 600); do
  if grep -qs Loopback "$docs/Broadcast.plist" && [ -s "$docs/Root.strings" ]; then
    ok=1
    break
  fi
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
[ -n "$ok" ] || fail "the installed program did not check the account with the service and write its settings"
grep -q "No edition file" "$work/app.log" && fail "the installed program found no edition file under $prefix"
grep -q "The service settings are missing" "$work/app.log" && fail "the installed program found no service settings"
grep -q "$build" "$work/app.log" && fail "the installed program used the build tree"
[ -e "$docs/tv.kova.recorder-SUAbout.bundle/Root.plist" ] ||
  fail "the about screen's settings were not made from the installed SUAbout.bundle"

# SIGTERM, as a session ending sends it: a clean quit.
kill -TERM "$app" 2>/dev/null
rc=""
for _ in $(seq 1 200); do
  if ! kill -0 "$app" 2>/dev/null; then
    wait "$app"
    rc=$?
    break
  fi
  sleep 0.1
done
[ "$rc" = 0 ] || fail "the installed program did not quit cleanly on SIGTERM (status ${rc:-still running})"
if [ "$failed" -ne 0 ]; then
  echo "--- program log"; tail -n 40 "$work/app.log"
  echo "--- service log"; tail -n 20 "$work/service.log"
fi

# ---- Uninstall ------------------------------------------------------------------
if ! user_make uninstall BUILD="$build" DESTDIR="$root" >"$work/uninstall.log" 2>&1; then
  cat "$work/uninstall.log"
  fail "uninstall failed"
fi
left="$(find "$root" -type f -o -type l)"
[ -z "$left" ] || fail "uninstall left: $left"
[ ! -e "$p/share/kova-recorder" ] || fail "uninstall left the folder $prefix/share/kova-recorder"
[ -d "$p/share/applications" ] || fail "uninstall removed the shared folder share/applications"

[ "$failed" -eq 0 ] && echo "install, start against the stand-in service and uninstall: passed"
exit "$failed"

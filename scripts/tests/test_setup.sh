#!/usr/bin/env bash
# Checks scripts/setup on a tiny tree of its own (a one-file CMake project):
# its progress lines off a terminal, that the user's ccache configuration is
# left alone, a changed QUENBOX_SANITIZE reconfiguring the existing folder,
# and, for a normal user without sudo, the one apt-get line and status 1 when
# a package is missing.
set -uo pipefail
setup=$1
failures=0
# The settings of the run that started this test are not the tiny tree's.
unset BUILD_DIR BUILD_TARGETS QUENBOX_SANITIZE QUENBOX_TSAN QUENBOX_BENCH QUENBOX_PEERS_FROM QUENBOX_TEST_OBJECTS_FROM QUENBOX_DEBUG_INFO
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
tree=$work/tree
mkdir -p "$tree/scripts"
cp "$setup" "$tree/scripts/setup"
echo "bash  # always there" > "$tree/scripts/packages.txt"
cat > "$tree/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(SetupCheck C)
option(QUENBOX_SANITIZE "" OFF)
option(QUENBOX_TSAN "" OFF)
option(QUENBOX_BENCH "" ON)
set(QUENBOX_DEBUG_INFO full CACHE STRING "")
file(WRITE ${CMAKE_BINARY_DIR}/main.c "int main(void) { return 0; }\n")
add_executable(tiny ${CMAKE_BINARY_DIR}/main.c)
CMAKE
chmod -R a+rX "$work"

export CCACHE_DIR=$work/ccache CCACHE_CONFIGPATH=$work/ccache.conf
printf 'max_size = 1.0G\n' > "$CCACHE_CONFIGPATH"
cp "$CCACHE_CONFIGPATH" "$work/ccache.conf.before"

out=$(cd "$work" && env -u QUENBOX_SANITIZE -u QUENBOX_TSAN -u QUENBOX_BENCH -u BUILD_DIR JOBS=1 \
      "$tree/scripts/setup" < /dev/null 2>&1)
status=$?
echo "$out" | sed 's/^/  | /'
check "a first setup builds" test "$status" -eq 0 -a -x "$tree/build/tiny"
check "it says it configures" grep -q '^setup: configuring build' <<< "$out"
check "it says what it builds, off a terminal" grep -q '^setup: building build with 1 jobs' <<< "$out"
check "it says when the build is done" grep -q '^setup: built build' <<< "$out"
check "the user's ccache configuration is untouched" cmp -s "$CCACHE_CONFIGPATH" "$work/ccache.conf.before"

out=$(QUENBOX_SANITIZE=ON JOBS=1 "$tree/scripts/setup" < /dev/null 2>&1)
status=$?
echo "$out" | sed 's/^/  | /'
check "a changed setting builds" test "$status" -eq 0
check "it says it reconfigures" grep -q 'configured with QUENBOX_SANITIZE=OFF: reconfiguring with QUENBOX_SANITIZE=ON' <<< "$out"
check "the folder has the new setting" grep -q '^QUENBOX_SANITIZE:BOOL=ON$' "$tree/build/CMakeCache.txt"
out=$(JOBS=1 "$tree/scripts/setup" < /dev/null 2>&1)
check "unset, the folder keeps its setting" grep -q '^QUENBOX_SANITIZE:BOOL=ON$' "$tree/build/CMakeCache.txt"
check "and is not reconfigured" bash -c '! grep -q reconfiguring <<< "$1"' _ "$out"
out=$(QUENBOX_DEBUG_INFO=lines JOBS=1 "$tree/scripts/setup" < /dev/null 2>&1)
check "a text setting reconfigures too" grep -q 'configured with QUENBOX_DEBUG_INFO=full: reconfiguring with QUENBOX_DEBUG_INFO=lines' <<< "$out"
check "and is kept as text" grep -q '^QUENBOX_DEBUG_INFO:STRING=lines$' "$tree/build/CMakeCache.txt"

# A missing package, as a normal user who has no sudo.
rm -rf "$tree/build"
echo "quenbox-no-such-package" >> "$tree/scripts/packages.txt"
as_user=()
[ "$(id -u)" -ne 0 ] ||
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME="$work")
if command -v sudo > /dev/null 2>&1; then
  echo "skipped: the missing-package case needs a user without sudo (sudo is installed)"
else
  out=$(cd "$work" && "${as_user[@]}" "$tree/scripts/setup" < /dev/null 2>&1)
  status=$?
  echo "$out" | sed 's/^/  | /'
  check "a missing package stops setup with status 1" test "$status" -eq 1
  check "it names the apt-get line to run as root" \
    grep -qx '  apt-get update && apt-get install -y --no-install-recommends quenbox-no-such-package' <<< "$out"
  check "nothing is configured" test ! -e "$tree/build"
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }

#!/usr/bin/env bash
# One platform layer per process: the functions, objects and type records
# of libplat.so are defined there alone; every other module of the
# installation calls them through its import table. A module that defines
# one of them too holds a private copy of the layer (its own registry
# store, its own handle table), and the two copies disagree at run time.
# (The layer's Qt backends are libraries of their own, holding no plat
# state: their plat::qt names are not libplat.so's.)
#
#   one_platform.sh <the installation folder>
set -euo pipefail
dist=${1:?the installation folder}
layer="$dist/libplat.so"
[ -f "$layer" ] || { echo "no $layer" >&2; exit 1; }

# A module's defined symbols in namespace plat, demangled, one each: the
# name, or the vtable, type record or guard of one. Calls through the
# import table are stubs ("...$plt") that stay mangled and do not match.
# For the layer, the symbols it exports: its API and objects (the members
# a compiler makes of a header's types, inline in every module that uses
# them, stay local to each and are no copy).
plat_names() {
  nm -C --defined-only "$@" 2>/dev/null |
    sed -nE 's/^[0-9a-f]+ [A-Za-z] (((vtable|typeinfo|typeinfo name|guard variable) for )?plat::.*)$/\1/p' |
    sed -E 's/ \[clone [^]]*\]//g' | LC_ALL=C sort -u
}

own=$(mktemp)
trap 'rm -f "$own"' EXIT
plat_names -D "$layer" > "$own"
[ -s "$own" ] || { echo "libplat.so defines no plat:: symbol: nothing to compare with" >&2; exit 1; }

status=0
checked=0
for module in "$dist"/*.dll "$dist"/*.exe "$dist"/*.so; do
  [ -f "$module" ] || continue
  [ "$module" = "$layer" ] && continue
  checked=$((checked + 1))
  copies=$(plat_names "$module" | LC_ALL=C comm -12 - "$own")
  if [ -n "$copies" ]; then
    echo "$(basename "$module") defines $(printf '%s\n' "$copies" | wc -l) of libplat.so's plat:: symbols:"
    printf '%s\n' "$copies" | head -20
    status=1
  fi
done
[ "$checked" -gt 0 ] || { echo "no module found in $dist" >&2; exit 1; }
[ "$status" -eq 0 ] && echo "$checked modules: none defines a symbol of libplat.so"
exit "$status"

#!/bin/bash
# Every program and library of a build must load: the loader makes the pages
# of the read-only-after-relocation range read-only, from the page where it
# starts, and that page has to be one a segment maps. The linker here can
# start the range a few bytes before the data segment, on a page of its own
# (a program whose only thread data is zeroed), and the loader then refuses
# the program with "cannot apply additional memory protection after relocation".
# Usage: test_elf_layout.sh BUILD_DIR
set -u
build=${1:?build folder}
command -v readelf >/dev/null || { echo "readelf missing"; exit 1; }
bad=0
checked=0
while IFS= read -r -d '' f; do
  head -c 4 "$f" 2>/dev/null | grep -q $'^\x7fELF' || continue
  checked=$((checked + 1))
  verdict=ok
  los=() his=() relro=
  while read -r kind _ vaddr _ _ memsz _; do
    case $kind in
      LOAD) los+=($((vaddr))) his+=($((vaddr + memsz))) ;;
      GNU_RELRO) relro=$((vaddr)) ;;
    esac
  done < <(readelf -lW "$f" 2>/dev/null | awk '$1 == "LOAD" || $1 == "GNU_RELRO"')
  if [ -n "$relro" ]; then
    page=$((relro & ~4095))
    verdict=$(printf 'relro from 0x%x: its page 0x%x is mapped by no segment' "$relro" "$page")
    for i in "${!los[@]}"; do
      if [ "$page" -ge $((los[i] & ~4095)) ] && [ "$page" -lt "${his[$i]}" ]; then verdict=ok; break; fi
    done
  fi
  if [ "$verdict" != ok ]; then
    echo "does not load: ${f#"$build"/}: $verdict"
    bad=$((bad + 1))
  fi
done < <(find "$build" -path '*/CMakeFiles' -prune -o -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' -o -name '*.dll' -o -name '*.exe' \) -print0)
echo "$checked files checked, $bad that would not load"
[ "$checked" -gt 0 ] && [ "$bad" -eq 0 ]

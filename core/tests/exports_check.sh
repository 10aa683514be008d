#!/bin/bash
# Checks that a shared library exports exactly the functions its headers mark
# with the API macro. Arguments: nm program, library, macro, headers...
# Instances of the standard library's templates, and the run-time type data
# and section bounds a build may add, are not the library's own and are left out.
set -eu
nm_program=$1 library=$2 macro=$3
shift 3
declared=$(grep -hv '#define' "$@" | tr '\n' ' ' | grep -o "${macro} [^;{]*(" | sed -E 's/\($//; s/.*[^A-Za-z0-9_]//' | sort -u)
exported=$("$nm_program" -D --defined-only -C "$library" | cut -d' ' -f3- |
  grep -vE '^(_init|_fini|_edata|_end|__bss_start)$|^__(start|stop)_|^typeinfo |std::|__gnu_cxx::' | sed 's/(.*//' | sort -u)
status=0
extra=$(comm -13 <(echo "$declared") <(echo "$exported"))
missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
if [ -n "$extra" ]; then
  echo "Exported but not marked ${macro}:"
  echo "$extra"
  status=1
fi
if [ -n "$missing" ]; then
  echo "Marked ${macro} but not exported:"
  echo "$missing"
  status=1
fi
[ $status -eq 0 ] && echo "$(echo "$declared" | wc -l) functions exported, each marked ${macro}"
exit $status

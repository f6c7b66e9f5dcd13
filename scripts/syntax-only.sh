#!/bin/sh
# A compiler launcher for checks that run while the compiler reads the code
# (clang's thread-safety analysis): the compile only reads the file, writes its
# dependency list as usual, and leaves an empty object where the build expects
# one, so the build tool knows the file was checked.
out=
prev=
for arg in "$@"; do
  [ "$prev" = -o ] && out=$arg
  prev=$arg
done
"$@" -fsyntax-only || exit
[ -z "$out" ] || : >"$out"

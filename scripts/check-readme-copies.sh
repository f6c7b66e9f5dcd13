#!/usr/bin/env bash
# Fails when a code block of the README that is a copy of a file of the tree
# (an example the build compiles) differs from that file.  Such a block
# follows the line
#   <!-- copy of PATH -->
# and the lines between its fences must be the file's lines, all of them.
#   scripts/check-readme-copies.sh [ROOT]     check ROOT/README.md (default: this tree)
#   scripts/check-readme-copies.sh --self-test  alter the copy in a temp tree and
#                                               show each change is caught
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# The block after the marker of `path`, without its fences; fails when the
# marker is not followed by a fence or the block is not closed.
block() {
  local readme=$1 path=$2
  awk -v marker="<!-- copy of $path -->" '
    state == 0 && $0 == marker { state = 1; next }
    state == 1 { if ($0 ~ /^```/) { state = 2; next } exit }
    state == 2 { if ($0 == "```") { state = 3; exit } print }
    END { exit state == 3 ? 0 : 1 }' "$readme"
}

check() {
  local root=$1 readme=$1/README.md status=0 paths path text
  [ -f "$readme" ] || { echo "check-readme-copies: no README.md in $root" >&2; return 2; }
  paths=$(sed -nE 's/^<!-- copy of ([^ ]+) -->$/\1/p' "$readme")
  # A README that lost its markers would pass vacuously.
  [ -n "$paths" ] || { echo "check-readme-copies: no marked copy in $readme" >&2; return 1; }
  while IFS= read -r path; do
    if [ ! -f "$root/$path" ]; then
      echo "check-readme-copies: $path, copied in the README, does not exist" >&2
      status=1
    elif ! text=$(block "$readme" "$path"); then
      echo "check-readme-copies: the README's copy of $path is not a closed code block after its marker" >&2
      status=1
    elif ! diff -u --label "$path" --label "README.md (copy of $path)" "$root/$path" - <<<"$text" >&2; then
      echo "check-readme-copies: the README's copy of $path differs from the file (above)" >&2
      status=1
    fi
  done <<<"$paths"
  [ "$status" -ne 0 ] || echo "check-readme-copies: $(wc -l <<<"$paths") copied file(s) match the README"
  return $status
}

self_test() {
  local tmp status=0
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  mkdir -p "$tmp/examples"
  printf 'int main() {\n  return 0;\n}\n' >"$tmp/examples/a.cpp"
  printf '# Title\n\n<!-- copy of examples/a.cpp -->\n```cpp\nint main() {\n  return 0;\n}\n```\n\nMore.\n' \
    >"$tmp/README.md"
  cp "$tmp/README.md" "$tmp/README.good"
  if check "$tmp" >/dev/null 2>&1; then
    echo "self-test: a copy like its file passes, as it should"
  else
    echo "self-test: a copy like its file was refused" >&2
    status=1
  fi
  local name edit
  # Each change of the README's copy, or of the file, must fail the check.
  for name in "a line changed" "a line dropped" "a line added" "the block left open" "the marker gone" \
    "the file changed"; do
    cp "$tmp/README.good" "$tmp/README.md"
    printf 'int main() {\n  return 0;\n}\n' >"$tmp/examples/a.cpp"
    case $name in
      "a line changed") edit='s/return 0;/return 1;/' ;;
      "a line dropped") edit='/return 0;/d' ;;
      "a line added") edit='s/^int main\(\) \{$/&\n  int unused = 0;/' ;;
      "the block left open") edit='8d' ;;
      "the marker gone") edit='/<!-- copy of/d' ;;
      "the file changed") edit='' ;;
    esac
    if [ -n "$edit" ]; then
      sed -E -i "$edit" "$tmp/README.md"
    else
      printf 'int main() {\n  return 2;\n}\n' >"$tmp/examples/a.cpp"
    fi
    if check "$tmp" >/dev/null 2>&1; then
      echo "self-test: $name passed" >&2
      status=1
    else
      echo "self-test: $name fails the check"
    fi
  done
  return $status
}

if [ "${1:-}" = "--self-test" ]; then
  self_test
else
  check "$(cd "${1:-$here}" && pwd)"
fi

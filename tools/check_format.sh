#!/usr/bin/env bash
# Checks that every C++ source under zek_runtime/ and zek_host/ is formatted as
# .clang-format says.  Lists the files that differ and fails; with --fix,
# rewrites them in place instead.
#
#   tools/check_format.sh          # check (what CI runs)
#   tools/check_format.sh --diff   # check, and show what would change
#   tools/check_format.sh --fix    # reformat the differing files
#
# Needs clang-format 18 (pip install clang-format==18.1.8, or the `dev` extra):
# other major versions lay some constructs out differently.
set -euo pipefail

mode=check
case "${1:-}" in
  "") ;;
  --fix) mode=fix ;;
  --diff) mode=diff ;;
  *)
    echo "usage: $0 [--fix | --diff]" >&2
    exit 2
    ;;
esac

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

clang_format="${CLANG_FORMAT:-clang-format}"
if ! version="$("$clang_format" --version 2>/dev/null)"; then
  echo "check_format: $clang_format not found; pip install clang-format==18.1.8" >&2
  exit 2
fi
if [[ ! "$version" =~ version\ 18\. ]]; then
  echo "check_format: need clang-format 18, found: $version" >&2
  echo "              pip install clang-format==18.1.8" >&2
  exit 2
fi

mapfile -t files < <(find zek_runtime zek_host -type f \( -name '*.cpp' -o -name '*.hpp' \) | LC_ALL=C sort)

differ=()
for f in "${files[@]}"; do
  if ! "$clang_format" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    differ+=("$f")
  fi
done

if [[ ${#differ[@]} -eq 0 ]]; then
  echo "check_format: ${#files[@]} files formatted"
  exit 0
fi

if [[ $mode == fix ]]; then
  "$clang_format" --style=file -i "${differ[@]}"
  printf 'reformatted %s\n' "${differ[@]}"
  exit 0
fi

for f in "${differ[@]}"; do
  echo "$f"
  if [[ $mode == diff ]]; then
    "$clang_format" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - || true
  fi
done
echo "check_format: ${#differ[@]} of ${#files[@]} files differ from .clang-format; tools/check_format.sh --fix rewrites them" >&2
exit 1

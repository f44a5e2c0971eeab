#!/usr/bin/env bash
# The function layer's compile-time checks, shown: every translation unit in
# tools/compile_fail/ states on an "// expect:" line either "compiles" or the
# text of the static_assert that must stop it.  Each is compiled on its own
# (syntax only) against zek_runtime's headers.
#
#   tools/check_compile_fail.sh            (CXX picks the compiler; c++ by default)
set -euo pipefail
cd "$(dirname "$0")/.."
cxx="${CXX:-c++}"
python_include="$(python -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
failed=0
for src in tools/compile_fail/*.cpp; do
  expect="$(sed -n 's|^// expect: ||p' "$src" | head -n 1)"
  if [[ -z "$expect" ]]; then
    echo "FAIL $src: no '// expect:' line"
    failed=1
    continue
  fi
  if output="$("$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -Izek_runtime -isystem "$python_include" "$src" 2>&1)"; then
    if [[ "$expect" == "compiles" ]]; then
      echo "ok   $src (compiles)"
    else
      echo "FAIL $src: compiled, expected: $expect"
      failed=1
    fi
  elif [[ "$expect" != "compiles" ]] && grep -qF -- "$expect" <<<"$output"; then
    echo "ok   $src (refused: $expect)"
  else
    echo "FAIL $src: expected: $expect"
    echo "$output" | head -n 20
    failed=1
  fi
done
exit "$failed"

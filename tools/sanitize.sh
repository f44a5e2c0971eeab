#!/usr/bin/env bash
# Builds both extensions with AddressSanitizer and UndefinedBehaviorSanitizer
# in build/asan and runs the test suite against that staged tree.
#
#   tools/sanitize.sh                         # the whole suite
#   tools/sanitize.sh tests/core -x -k limbs  # any pytest arguments (paths
#                                             # relative to the repository root)
#
# A sanitizer report ends the test process with a non-zero status, so the
# run fails; the report is printed to the terminal.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/asan"
# The interpreter itself, not a wrapper script (pyenv shims are bash scripts,
# which would then run with the ASan runtime preloaded as well).
python="$("${PYTHON:-python}" -c 'import sys; print(sys.executable)')"

# -O1 keeps the run reasonably fast while the stack traces stay usable; Debug
# keeps assert() live.  CMake adds -fno-sanitize-recover=all, so UBSan
# findings abort instead of printing and carrying on.
cmake -S "$root" -B "$build" -G Ninja \
  -DZEK_SANITIZE=address,undefined \
  -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1"
cmake --build "$build"

# The interpreter is not instrumented, so the ASan runtime has to be loaded
# before anything else; libubsan comes in with the extensions themselves.
# libstdc++ is preloaded as well: ASan resolves the real __cxa_throw once, at
# start-up, and the interpreter itself does not link libstdc++, so without it
# the first C++ exception thrown by an extension aborts inside ASan.
# Both come from the compiler that built the extensions.
cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
libasan="$("$cxx" -print-file-name=libasan.so)"
libstdcxx="$("$cxx" -print-file-name=libstdc++.so)"
if [[ ! -e "$libasan" ]]; then
  echo "sanitize: $cxx has no libasan.so (install the libasan package of this compiler)" >&2
  exit 2
fi

# detect_leaks=0: the interpreter and torch keep memory until exit on purpose,
#   and LeakSanitizer would report all of it.
# quarantine_size_mb=16: freed memory is held back this long before reuse (the
#   default is 256 MB); a use after free in an extension happens within a call,
#   long before 16 MB of later frees, and the suite's memory-growth check needs
#   freed blocks to be reused.
export ASAN_OPTIONS="detect_leaks=0:quarantine_size_mb=16${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Python objects go through malloc too, so ASan sees overruns of the buffers
# the extensions write into (tuples, lists, strings), not only of their own.
export PYTHONMALLOC=malloc

cd "$root"
export PYTHONPATH="$build/stage${PYTHONPATH:+:$PYTHONPATH}"
# An installed korvex-zek must not stand in for the instrumented build.
"$python" - "$build/stage" <<'EOF_PY'
import importlib.util
import sys

for name in ("korvex.zek_runtime", "zek_host"):
    origin = importlib.util.find_spec(name).origin
    if not origin.startswith(sys.argv[1] + "/"):
        sys.exit(f"sanitize: {name} would be imported from {origin}, not from {sys.argv[1]}")
EOF_PY

if [[ $# -eq 0 ]]; then
  set -- tests
fi
# --capture=sys: pytest captures Python-level output only, so a sanitizer
# report written straight to file descriptor 2 reaches the terminal even when
# it kills the process in the middle of a test.
LD_PRELOAD="$libasan $libstdcxx" "$python" -m pytest --capture=sys "$@"

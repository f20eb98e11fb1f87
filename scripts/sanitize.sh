#!/usr/bin/env bash
# Runs the C++ and Python test suites against a build instrumented with
# AddressSanitizer and UndefinedBehaviorSanitizer; any report fails the run.
# Expects the test dependencies to be installed already (scripts/test.sh does that).
#   KEL_SANITIZE_PYTEST_ARGS   pytest arguments (default: the suite without slow tests and
#                              without the tests of the command, exactextract's comparison
#                              and the NetCDF/Zarr readers, which reach the native code only
#                              through calls the other tests make; on a worker process per
#                              core, then the timed checks alone)
set -euo pipefail
cd "$(dirname "$0")/.."

# A plain CMake build next to the installed package needs nanobind in this environment.
python -m pip install -q "nanobind>=3.1,<4"

BUILD=build/sanitize
cmake -S . -B "$BUILD" -DKEL_SANITIZE=ON -DKEL_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
      -DPython_EXECUTABLE="$(command -v python)" >/dev/null
cmake --build "$BUILD" -j2

# Leaks are checked by the C++ tests only: the interpreter itself keeps memory until exit.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
    ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"

# The interpreter is not instrumented: the runtime must be loaded first.
# libstdc++ too: the interpreter does not load it, and the exception interceptors need it.
LIBASAN="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1
export KEL_UNDER_SANITIZER=1
# The kel package with the instrumented kel._native beside it, ahead of the installed one.
rm -rf "$BUILD/pkg" && mkdir -p "$BUILD/pkg" && cp -r python/kel "$BUILD/pkg/kel"
cp "$BUILD"/_native*.so "$BUILD/pkg/kel/"
cd tests
LD_PRELOAD="$LIBASAN" PYTHONPATH="$(cd .. && pwd)/$BUILD/pkg:$(cd .. && pwd)/$BUILD" \
    python -m pytest -q -p no:cacheprovider ${KEL_SANITIZE_PYTEST_ARGS:--n auto -m "not slow and not serial" --ignore=files --ignore=geo/test_exactextract.py --ignore=geo/test_cubes.py}
# Then the timed checks, alone.
if [ -z "${KEL_SANITIZE_PYTEST_ARGS:-}" ]; then
    LD_PRELOAD="$LIBASAN" PYTHONPATH="$(cd .. && pwd)/$BUILD/pkg:$(cd .. && pwd)/$BUILD" \
        python -m pytest -q -p no:cacheprovider -m "serial and not slow" pylayer
fi

#!/usr/bin/env bash
# Builds and runs every test: the C++ unit tests (GoogleTest, through CTest)
# and the Python suite against the installed extension. Run it inside a
# virtual environment; it installs what it needs from PyPI (and, if missing,
# GoogleTest from Debian's packages).
#   KEL_TEST_ARGS   pytest arguments (default: every test but the huge ones,
#                   which need minutes and gigabytes each, on a worker process
#                   per core; then the timed ones, alone)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake ] && \
   [ ! -f /usr/lib/cmake/GTest/GTestConfig.cmake ] && command -v apt-get >/dev/null; then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get install -y -q libgtest-dev || { $SUDO apt-get update -q && $SUDO apt-get install -y -q libgtest-dev; }
fi

python -m pip install -q --upgrade pip
# The package's own build also builds the C++ unit tests, so the kernel
# libraries are compiled once for both; its build folder stays for CTest.
python -m pip install -q ".[test]" --config-settings=build-dir=build/tests \
    --config-settings=cmake.define.KEL_BUILD_TESTS=ON

# C++ unit tests (GoogleTest), from the build the package was installed from.
ctest --test-dir build/tests --output-on-failure -j "$(nproc)"

# Python tests run from outside the source tree so the installed module is used.
cd tests
# KEL_TEST_ARGS is read as the shell reads it, so quoted markers stay one argument.
if [ -n "${KEL_TEST_ARGS:-}" ]; then
    eval "python -m pytest -q $KEL_TEST_ARGS"
else
    python -m pytest -q -n auto -m "not huge and not serial"
    python -m pytest -q -m "serial and not huge"
fi

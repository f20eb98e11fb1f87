#!/usr/bin/env bash
# Builds and runs every test: the C++ unit tests (GoogleTest, through CTest)
# and the Python suite against the installed extension. Run it inside a
# virtual environment; it installs what it needs from PyPI (and, if missing,
# GoogleTest from Debian's packages).
#   KEL_TEST_ARGS   pytest arguments (default: every test but the huge ones,
#                   which need minutes and gigabytes each: -m "not huge")
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake ] && \
   [ ! -f /usr/lib/cmake/GTest/GTestConfig.cmake ] && command -v apt-get >/dev/null; then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get install -y -q libgtest-dev || { $SUDO apt-get update -q && $SUDO apt-get install -y -q libgtest-dev; }
fi

python -m pip install -q --upgrade pip
python -m pip install -q ".[test]"

# C++ unit tests: a plain CMake build of the kernel libraries and test executables.
cmake -S . -B build/cpp-tests -DKEL_BUILD_MODULE=OFF -DKEL_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpp-tests -j2
ctest --test-dir build/cpp-tests --output-on-failure

# Python tests run from outside the source tree so the installed module is used.
cd tests
# KEL_TEST_ARGS is read as the shell reads it, so quoted markers stay one argument.
if [ -n "${KEL_TEST_ARGS:-}" ]; then
    eval "python -m pytest -q $KEL_TEST_ARGS"
else
    python -m pytest -q -m "not huge"
fi

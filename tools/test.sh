#!/usr/bin/env bash
# Sets up everything and runs the whole test suite: installs the
# dependencies, builds with warnings as errors, runs the threaded areas under
# ThreadSanitizer, the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzz targets for a bounded time and then
# every test under CTest (window tests under Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)

bash tools/install-deps.sh

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_WERROR=ON > build-test-configure.log 2>&1 ||
  { cat build-test-configure.log; exit 1; }
rm -f build-test-configure.log
cmake --build build/test -j "$JOBS"

# The areas whose tests share state across threads also run under
# ThreadSanitizer (main's tests run the program itself, windowed ones too, so
# under Xvfb). Guest threads that the game never joins end with the process
# by design, so thread leaks are not reported; tools/tsan.supp names the
# uninstrumented driver and validation layer.
TSAN_AREAS="ppc os game main"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_WERROR=ON -DZORV_SANITIZE=thread \
  -DZORV_BENCH=OFF > build/tsan-configure.log 2>&1 || { cat build/tsan-configure.log; exit 1; }
for area in $TSAN_AREAS; do
  if [ -d "tests/$area" ]; then
    cmake --build build/tsan -j "$JOBS" --target "test_$area"
    echo "tsan: test_$area"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=0 suppressions=$ROOT/tools/tsan.supp" \
      SDL_AUDIO_DRIVER=dummy xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "build/tsan/tests/$area/test_$area" \
      --gtest_brief=1 > "build/tsan/test_$area.log" 2>&1 || { tail -80 "build/tsan/test_$area.log"; exit 1; }
  fi
done

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer
# (window tests under Xvfb), each stopping the run at its first report, with
# leak checks on. tools/lsan.supp names the outside libraries whose own
# allocations live to the end of a process (the Vulkan driver and validation
# layer, libdbus). The options also cover the build-time tools of this build.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_WERROR=ON \
  -DZORV_SANITIZE=address,undefined -DZORV_BENCH=OFF > build/asan-configure.log 2>&1 ||
  { cat build/asan-configure.log; exit 1; }
(
  export ASAN_OPTIONS="halt_on_error=1 detect_leaks=1"
  export LSAN_OPTIONS="suppressions=$ROOT/tools/lsan.supp print_suppressions=0"
  export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"
  export SDL_AUDIO_DRIVER=dummy
  cmake --build build/asan -j "$JOBS"
  echo "asan: the whole suite"
  cd build/asan
  xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" ctest --output-on-failure -j "$JOBS" --timeout 600 \
    > ctest.log 2>&1 || { grep -v ' Passed ' ctest.log | tail -n 600; exit 1; }
  sed -n '/tests passed, /,$p' ctest.log
)

# Fuzz targets: libFuzzer with clang-14, each for a bounded time on the
# committed seed corpus.
if [ -d fuzz ] && [ -f fuzz/CMakeLists.txt ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZORV_FUZZ=ON -DZORV_WERROR=ON > build/fuzz-configure.log 2>&1 || { cat build/fuzz-configure.log; exit 1; }
  cmake --build build/fuzz -j "$JOBS" --target fuzz_all
  bash tools/run-fuzz.sh build/fuzz "${ZORV_FUZZ_SECONDS:-10}"
fi

cd build/test
export SDL_AUDIO_DRIVER=dummy
xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" ctest --output-on-failure -j "$JOBS" --timeout 600

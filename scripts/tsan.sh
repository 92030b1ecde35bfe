#!/usr/bin/env bash
# Builds the tests of concurrent requests with ThreadSanitizer in
# build/tsan (assertions on, lightly optimised) and runs them; any race or
# lock-order inversion fails it. Kept out of scripts/test.sh for CI time.
#   scripts/tsan.sh [extra gtest flags...]
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache, where the machine has it, keeps rebuilds short.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
fi
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DORBELUNE_TSAN=ON -DORBELUNE_WERROR=ON -DORBELUNE_BENCH=OFF >/dev/null
cmake --build build/tsan -j "${JOBS:-2}" --target adapter_stress_tests store_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
build/tsan/tests/adapter/adapter_stress_tests "$@"
# The store's own transfers side by side, on the simulated runtime.
build/tsan/tests/store/store_tests \
  --gtest_filter='*DirectTransferTest*/Sim:*ConcurrentRequestsTest*/Sim*' "$@"

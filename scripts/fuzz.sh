#!/usr/bin/env bash
# Builds the callback-sequence fuzz target with clang (libFuzzer, ASan,
# UBSan) in build-fuzz and runs it for a bounded time from the seed corpus.
#   scripts/fuzz.sh [SECONDS] [extra libFuzzer flags...]
# New inputs go to build-fuzz/corpus; a crash leaves its input in build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz --target orbelune-callback-fuzz
mkdir -p build-fuzz/corpus
cd build-fuzz
./orbelune-callback-fuzz -max_total_time="$seconds" -rss_limit_mb=4096 -max_len=600 -print_final_stats=1 \
  -artifact_prefix=./ "$@" corpus ../fuzz/corpus

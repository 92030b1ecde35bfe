#!/usr/bin/env bash
# Builds a fuzz target with clang (libFuzzer, ASan, UBSan) in build-fuzz and
# runs it for a bounded time from its seed corpus.
#   scripts/fuzz.sh [SECONDS] [extra libFuzzer flags...]            callback sequences
#   FUZZ=image scripts/fuzz.sh [SECONDS] [extra libFuzzer flags...]  the drive-image reader
# New inputs go to build-fuzz/corpus (build-fuzz/corpus-image for images); a
# crash leaves its input in build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
case ${FUZZ:-callback} in
  callback) target=orbelune-callback-fuzz max_len=600 found=corpus seeds=../fuzz/corpus ;;
  image) target=orbelune-image-fuzz max_len=20000 found=corpus-image seeds=../fuzz/corpus-image ;;
  *) echo "FUZZ is callback or image" >&2; exit 2 ;;
esac
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz --target "$target"
mkdir -p "build-fuzz/$found"
cd build-fuzz
"./$target" -max_total_time="$seconds" -rss_limit_mb=4096 -max_len="$max_len" -print_final_stats=1 \
  -artifact_prefix=./ "$@" "$found" "$seeds"

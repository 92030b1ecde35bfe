#!/usr/bin/env bash
# Benchmarks of the drive against baselines measured in the same run on this
# machine: (a) the drive, (b) orbelune-keepfs, a FUSE file system that keeps
# its bytes in memory and copies each once (the ceiling for a FUSE file
# system that keeps them), served by as many threads as the drive
# (DRIVE_THREADS, 1), (c) orbelune-nullfs, a FUSE file system that keeps
# names and sizes but no bytes (the ceiling for any FUSE file system here),
# (d) tmpfs. With fio (psync) on
# FILE_MiB files, the drive being 2.5 times that size:
#   1. one job: sequential 1 MiB writes of a new file and over it again,
#      sequential 1 MiB reads, random 4 KiB reads and writes with O_DIRECT
#   2. four jobs on four files (FILE_MiB in all): random 4 KiB reads with
#      O_DIRECT
#   3. random 4 KiB O_DIRECT reads of one file, alone and beside a job that
#      writes another file in 1 MiB pieces: the reads' IOPS and 99th
#      percentile latency
# and with orbelune-fsbench:
#   4. the small-file cycle: create + write 4 KiB + close + delete, 10,000 files
#   5. growth: ftruncate of a new file to 1 GiB (half the drive if smaller)
#      against 1 MiB, on the drive
#   6. create and stat of N files in one directory, N = 1,000 and SCALE_N:
#      the per-file cost at SCALE_N over that at 1,000
# Sections 2 and 3 also run on keepfs served by CEILING_THREADS (4) threads,
# which shows what serving requests side by side would buy.
# Each figure of 1 to 4 is the median of ROUNDS runs taken in turn on the
# mounts, printed with the lowest and highest run and the drive's ratio to
# each ceiling; they are also written to build/bench/results.json (JSON_OUT)
# for scripts/bench-charts.sh. Needs root and /dev/fuse. The drive takes the
# environment's OpenCL settings: on a machine without a GPU,
# POCL_DEVICES=basic puts it on pocl's single-threaded CPU device, whose
# commands run on the calling thread.
#   scripts/bench.sh [BUILD_DIR] [FILE_MiB] [SCALE_N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
mib=${2:-512}
scale_n=${3:-100000}
rounds=${ROUNDS:-3}
scale_limit=${SCALE_LIMIT:-1200} # seconds the large name-scale run may take
rr_seconds=${RR_SECONDS:-10}     # length of each random-I/O run
threads=${CEILING_THREADS:-4}
drive_threads=${DRIVE_THREADS:-1} # the drive's --threads, and keepfs's beside it
json_out=${JSON_OUT:-build/bench/results.json}

cpu_model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')
load_before=$(uptime | sed 's/.*load average: //')
opencl=${POCL_DEVICES:+POCL_DEVICES=$POCL_DEVICES}
opencl=${opencl:-$(clinfo -l 2>/dev/null | sed -n 's/.*Device #0: //p' | head -1)}
echo "== machine: $(nproc) cores, $cpu_model, kernel $(uname -r)"
echo "== load before: $load_before"
echo "== OpenCL: ${opencl:-unknown} (POCL_DEVICES=${POCL_DEVICES:-(unset)})"

cmake --build "$build" --target orbelune orbelune-bridge orbelune-nullfs orbelune-keepfs \
  orbelune-fsbench >/dev/null

# The drive comes up through the workload tests' helper, as $drive_dir.
ORBELUNE=$(realpath "$build")/src/programs/linux/orbelune
source tests/workloads/drive.sh
work=$(mktemp -d /tmp/orbelune-bench-XXXXXX)
ceilings=(keep keep-mt null)
mkdir -p "${ceilings[@]/#/$work/}" "$work/tmpfs"
ceiling_pids=()
cleanup() {
  for pid in "${ceiling_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait "${ceiling_pids[@]}" 2>/dev/null || true
  for m in "${ceilings[@]}" tmpfs; do umount "$work/$m" 2>/dev/null || true; done
  rm -rf "$work"
  cleanup_drive
}
trap cleanup EXIT
start_drive $((mib * 5 / 2))M --threads "$drive_threads"
ln -s "$drive_dir" "$work/drive"
ceiling_bin=$build/bench/ceiling
"$ceiling_bin"/orbelune-keepfs --threads "$drive_threads" -f "$work/keep" &
ceiling_pids+=($!)
"$ceiling_bin"/orbelune-keepfs --threads "$threads" -f "$work/keep-mt" &
ceiling_pids+=($!)
"$ceiling_bin"/orbelune-nullfs -f -s "$work/null" &
ceiling_pids+=($!)
mount -t tmpfs -o size=$((mib * 2 + 256))m tmpfs "$work/tmpfs"
for m in "${ceilings[@]}"; do
  await_mount "$work/$m"
  # The drive raises its mount's read-ahead to its 1 MiB requests itself;
  # the ceilings get the same, or their sequential reads come in 128 KiB.
  echo 1024 >"/sys/class/bdi/$(mountpoint -d "$work/$m")/read_ahead_kb"
done
mounts=(drive keep null tmpfs)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
median() { tr ' ' '\n' | awk 'NF' | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
lowest() { tr ' ' '\n' | awk 'NF' | sort -g | head -1; }
highest() { tr ' ' '\n' | awk 'NF' | sort -g | tail -1; }

# fio JOB-OPTIONS...: psync jobs reported as one group; prints
# "read_MBps read_IOPS write_MBps write_IOPS read_p99_us" (terse version 3
# fields; the last is the 99th percentile of the reads' completion latency).
run_fio() {
  fio --ioengine=psync --output-format=terse --terse-version=3 --group_reporting "$@" |
    awk -F';' '{split($30, p, "="); printf "%.1f %s %.1f %s %s\n", $7 * 1.024 / 1000, $8, $48 * 1.024 / 1000, $49, p[2]}'
}

mkdir -p "$(dirname "$json_out")"
figures_json=$work/figures.json
: >"$figures_json"

# figure GROUP NAME UNIT GOAL COLUMN COMMAND...: runs COMMAND (which gets the
# mount's directory as $dir and its name as $mount) ROUNDS times per mount in
# turn, keeps the median of the chosen output column, and prints the figures
# with their spread and the drive's ratios to the ceilings. A GOAL (of the
# drive against nullfs, as set when keepfs did not exist) of "-" prints no
# goal. Units "s" and "us" are times and compared as speed (b/a). GROUP names
# the chart the figure goes to.
figure() {
  local group=$1 name=$2 unit=$3 goal=$4 column=$5
  shift 5
  local -A runs=()
  for ((r = 0; r < rounds; r++)); do
    for mount in "${mounts[@]}"; do
      dir=$work/$mount
      runs[$mount]+="$("$@" | awk -v c="$column" '{print $c}') "
    done
  done
  local -A value=()
  local m cells="" entries=""
  for m in "${mounts[@]}"; do
    value[$m]=$(median <<<"${runs[$m]}")
    local low high
    low=$(lowest <<<"${runs[$m]}") high=$(highest <<<"${runs[$m]}")
    cells+=$(printf '  %s %s (%s-%s)' "$m" "${value[$m]}" "$low" "$high")
    entries+="${entries:+, }\"$m\": {\"median\": ${value[$m]}, \"low\": $low, \"high\": $high,"
    entries+=" \"runs\": [$(awk 'NF' <<<"${runs[$m]// /$'\n'}" | paste -sd, | sed 's/,/, /g')]}"
  done
  # The drive's ratio to a mount, as speed.
  to() {
    if [[ $unit == s || $unit == us ]]; then ratio "${value[$1]}" "${value[drive]}"; else ratio "${value[drive]}" "${value[$1]}"; fi
  }
  printf '%-44s %-5s%s  drive/keep %s  drive/null %s' "$name" "$unit" "$cells" "$(to keep)" "$(to null)"
  if [[ $goal != - ]]; then
    printf '  (goal >= %s of null: %s)' "$goal" "$(awk -v r="$(to null)" -v g="$goal" 'BEGIN { print (r >= g) ? "met" : "missed" }')"
  fi
  printf '\n'
  printf '{"group": "%s", "name": "%s", "unit": "%s", "lower_is_better": %s, "mounts": {%s}}\n' \
    "$group" "$name" "$unit" "$([[ $unit == s || $unit == us ]] && echo true || echo false)" \
    "$entries" >>"$figures_json"
}

seq_write() {
  rm -f "$dir/seq"
  run_fio --name=seq --filename="$dir/seq" --size=${mib}M --rw=write --bs=1M --end_fsync=1
}
seq_overwrite() { run_fio --name=seq --filename="$dir/seq" --size=${mib}M --rw=write --bs=1M --end_fsync=1; }
seq_read() { run_fio --name=seq --filename="$dir/seq" --size=${mib}M --rw=read --bs=1M; }
random_io() {
  run_fio --name=rand --filename="$dir/rand" --size=${mib}M --rw="$1" --bs=4k --direct=1 \
    --time_based --runtime="$rr_seconds"
}
# Four jobs, each on a file of its own, FILE_MiB in all.
four_random_reads() {
  run_fio --name=four --directory="$(realpath "$dir")" --filename_format='four.$jobnum' --numjobs=4 \
    --size=$((mib / 4))M --rw=randread --bs=4k --direct=1 --time_based --runtime="$rr_seconds"
}
# The reads of random_io, alone or (with "writer") beside a job that writes
# 1 MiB pieces to another file all the while: the reader's IOPS and 99th
# percentile latency. A round's run is kept, so that the latency's figure
# takes the same runs as the IOPS's.
mixed_reads() {
  local kept=$work/mixed.$mount.$r.$1
  if [[ -s $kept ]]; then
    cat "$kept"
    return
  fi
  local writer=()
  if [[ $1 == writer ]]; then
    writer=(--name=writer --filename="$dir/writer" --size=$((mib / 2))M --rw=write --bs=1M
      --time_based --runtime="$rr_seconds")
  fi
  fio --ioengine=psync --output-format=terse --terse-version=3 \
    --name=reader --filename="$dir/rand" --size=${mib}M --rw=randread --bs=4k --direct=1 \
    --time_based --runtime="$rr_seconds" "${writer[@]}" |
    awk -F';' '$3 == "reader" {split($30, p, "="); printf "%s %s\n", $8, p[2]}' | tee "$kept"
}
lay_out() { # once per mount, outside the figures
  for m in "${mounts[@]}"; do
    run_fio --name=layout --filename="$work/$m/$1" --size=${mib}M --rw=write --bs=1M >/dev/null
  done
}

echo "== 1. one job, ${mib} MiB file; medians of $rounds with the lowest and highest run"
figure one-job "sequential 1 MiB writes, new file" MB/s 0.9 3 seq_write
figure one-job "sequential 1 MiB writes, over the file" MB/s - 3 seq_overwrite
figure one-job "sequential 1 MiB reads" MB/s 0.9 1 seq_read
for m in "${mounts[@]}"; do rm -f "$work/$m/seq"; done
lay_out rand
figure one-job "random 4 KiB reads, O_DIRECT" IOPS 0.7 2 random_io randread
figure one-job "random 4 KiB writes, O_DIRECT" IOPS 0.7 4 random_io randwrite

mounts=(drive keep keep-mt null tmpfs)
lay_out rand
echo "== 2. four jobs on four files of $((mib / 4)) MiB, ${rr_seconds} s each; keep-mt: keepfs on $threads threads"
figure four-job "random 4 KiB reads, O_DIRECT, 4 jobs" IOPS - 2 four_random_reads
echo "== 3. random 4 KiB O_DIRECT reads of one file, alone and beside a 1 MiB writer, ${rr_seconds} s each"
figure mixed "random 4 KiB reads alone" IOPS - 1 mixed_reads alone
figure mixed "random 4 KiB reads beside the writer" IOPS - 1 mixed_reads writer
figure mixed "p99 read latency alone" us - 2 mixed_reads alone
figure mixed "p99 read latency beside the writer" us - 2 mixed_reads writer
for m in "${mounts[@]}"; do rm -f "$work/$m/rand" "$work/$m/writer" "$work/$m"/four.*; done
mounts=(drive keep null tmpfs)

fsbench=$build/bench/ceiling/orbelune-fsbench
echo "== 4. small-file cycle: create + write 4 KiB + close + delete, 10000 files (median of $rounds)"
small_files() { "$fsbench" smallfiles "$dir" 10000; }
figure files "small-file cycle, 10000 files" s 0.7 3 small_files

# A drive made for small files cannot hold 1 GiB: it grows to half its size.
big=$((1 << 30))
((mib * 5 / 2 * 1048576 / 2 < big)) && big=$((mib * 5 / 2 * 1048576 / 2))
echo "== 5. growth of a new file on the drive: ftruncate to 1 MiB and $((big >> 20)) MiB in turn, median of 31"
declare -A grow
while read -r _ bytes seconds; do
  grow[$bytes]=$seconds
  printf 'ftruncate to %10s bytes  %10s s\n' "$bytes" "$seconds"
done < <("$fsbench" growth "$work/drive" 31 1048576 "$big")
echo "$((big >> 20)) MiB / 1 MiB time: $(ratio "${grow[$big]}" "${grow[1048576]}") (goal <= 3)"

echo "== 6. create and stat N files in one directory on the drive"
per_file() { awk -v c="$2" -v s="$3" -v n="$1" 'BEGIN { printf "%.1f", (c + s) / n * 1e6 }'; }
declare -A cost
# One unmeasured round first, so that N=1000 does not carry the first use's costs.
mkdir -p "$work/drive/warm"
"$fsbench" namescale "$work/drive/warm" 1000 >/dev/null
for n in 1000 "$scale_n"; do
  mkdir -p "$work/drive/scale$n"
  if line=$(timeout "$scale_limit" "$fsbench" namescale "$work/drive/scale$n" "$n"); then
    read -r _ _ created statted <<<"$line"
    cost[$n]=$(per_file "$n" "$created" "$statted")
    printf 'N=%-7s create %9.3f s  stat %9.3f s  %8s us/file\n' "$n" "$created" "$statted" "${cost[$n]}"
  else
    echo "N=$n did not finish within ${scale_limit}s"
  fi
done
if [[ -n ${cost[$scale_n]:-} ]]; then
  echo "per-file cost N=$scale_n / N=1000: $(ratio "${cost[$scale_n]}" "${cost[1000]}") (goal <= 1.5)"
fi
load_after=$(uptime | sed 's/.*load average: //')
echo "== load after: $load_after"

{
  printf '{\n  "date": "%s",\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  printf '  "machine": {"cores": %s, "cpu": "%s", "kernel": "%s", "opencl": "%s",\n' \
    "$(nproc)" "$cpu_model" "$(uname -r)" "${opencl:-unknown}"
  printf '              "load_before": "%s", "load_after": "%s"},\n' "$load_before" "$load_after"
  printf '  "settings": {"file_mib": %s, "rounds": %s, "random_seconds": %s, "ceiling_threads": %s},\n' \
    "$mib" "$rounds" "$rr_seconds" "$threads"
  printf '  "figures": [\n'
  sed 's/^/    /; $!s/$/,/' "$figures_json"
  printf '  ]\n}\n'
} >"$json_out"
echo "== figures written to $json_out"

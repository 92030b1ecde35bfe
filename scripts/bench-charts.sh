#!/usr/bin/env bash
# Draws the figures scripts/bench.sh wrote as SVG bar charts: one chart per
# group of workloads and unit (one job, four jobs, reads beside a writer, the
# small-file cycle), a bar per mount at its median, and a line from the
# lowest to the highest run; and prints the same figures as a Markdown table
# for the README. Installs gnuplot and jq from the distribution when they are
# missing (as root).
#   scripts/bench-charts.sh [RESULTS_JSON] [OUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
results=${1:-build/bench/results.json}
out=${2:-docs/bench}

if ! command -v gnuplot >/dev/null || ! command -v jq >/dev/null; then
  apt-get install -y --no-install-recommends gnuplot-nox jq >/dev/null
fi
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

machine=$(jq -r '.machine | "\(.cores) cores, \(.cpu), kernel \(.kernel), OpenCL \(.opencl)"' "$results")
taken=$(jq -r '"\(.date[0:10]), median of \(.settings.rounds) runs, \(.settings.file_mib) MiB files, load average \(.machine.load_before | split(",")[0]) before and \(.machine.load_after | split(",")[0]) after"' "$results")
threads=$(jq -r '.settings.ceiling_threads' "$results")

label() {
  case $1 in
  keep) echo "keepfs, 1 thread" ;;
  keep-mt) echo "keepfs, $threads threads" ;;
  null) echo "nullfs (keeps no bytes)" ;;
  *) echo "$1" ;;
  esac
}

# Each mount keeps its colour from chart to chart.
color() {
  case $1 in
  drive) echo "#c0392b" ;;
  keep) echo "#2e86c1" ;;
  keep-mt) echo "#85c1e9" ;;
  null) echo "#7f8c8d" ;;
  *) echo "#27ae60" ;;
  esac
}

# chart FILE GROUP UNIT TITLE
chart() {
  local file=$1 group=$2 unit=$3 title=$4
  local select=".figures[] | select(.group == \"$group\" and .unit == \"$unit\")"
  local mounts
  mounts=$(jq -r "[$select][0].mounts | keys_unsorted | join(\" \")" "$results")
  [[ $mounts != null ]] || return 0
  # One row a workload: its name, then median, lowest and highest per mount.
  jq -r "$select | [.name] + ([.mounts[] | .median, .low, .high]) | @tsv" "$results" >"$work/data"
  local titles="" colors="" m
  for m in $mounts; do
    titles+="\"$(label "$m")\" "
    colors+="$(color "$m") "
  done
  local ylabel=$unit rows scale="unset logscale y; set yrange [0:*]"
  [[ $unit == us ]] && ylabel="microseconds (lower is better)"
  [[ $unit == s ]] && ylabel="seconds (lower is better)"
  rows=$(wc -l <"$work/data")
  # tmpfs answers small requests without a round trip through a process,
  # ten to a hundred times as fast: a logarithmic axis keeps the FUSE bars
  # apart.
  if [[ $unit == IOPS || $unit == us ]]; then
    scale="set logscale y; set yrange [*:*]"
    ylabel+=", logarithmic"
  fi
  gnuplot <<GNUPLOT
set terminal svg size 960,460 dynamic font "sans,12" background rgb "white"
set output "$file"
set title "$title\n$machine\n$taken" noenhanced
set datafile separator "\t"
set style data histogram
set style histogram errorbars gap 2 lw 1
set style fill solid 0.85 border rgb "black"
set ylabel "$ylabel"
$scale
set xrange [-0.6:$rows - 0.4]
set grid ytics
set key outside right top noenhanced
set xtics noenhanced nomirror
set format y "%.0f"
set bmargin 3
titles = '$titles'
colors = '$colors'
n = words(titles)
plot for [i=0:n-1] "$work/data" using (column(2+3*i)):(column(3+3*i)):(column(4+3*i)):xtic(1) \\
  title word(titles, i+1) lc rgb word(colors, i+1)
GNUPLOT
  echo "$file"
}

chart "$out/one-job-sequential.svg" one-job MB/s "One job: sequential 1 MiB I/O, MB/s"
chart "$out/one-job-random.svg" one-job IOPS "One job: random 4 KiB I/O with O_DIRECT, IOPS"
chart "$out/four-jobs.svg" four-job IOPS "Four jobs on four files: random 4 KiB reads with O_DIRECT, IOPS"
chart "$out/reads-beside-writer.svg" mixed IOPS "Random 4 KiB O_DIRECT reads, alone and beside a 1 MiB writer, IOPS"
chart "$out/reads-beside-writer-p99.svg" mixed us "The same reads' 99th percentile latency"
chart "$out/small-files.svg" files s "Small-file cycle: create, write 4 KiB, close, delete, 10,000 files"

# The table: medians with the lowest and highest run, and the drive's ratios
# (as speed: for times, the ceiling's time over the drive's).
echo
echo "| Workload | unit | drive | keepfs | keepfs, $threads threads | nullfs | tmpfs | drive/keepfs | drive/nullfs |"
echo "|---|---|---|---|---|---|---|---|---|"
jq -r '
  def num: if . >= 100 then round else . * 100 | round / 100 end;
  def cell(m): if .mounts[m] then
      (.mounts[m] | "\(.median | num) (\(.low | num) to \(.high | num))") else "" end;
  def to(m): (.mounts.drive.median) as $d | (.mounts[m].median) as $c |
    (if .lower_is_better then $c / $d else $d / $c end) * 100 | round / 100;
  .figures[] | "| \(.name) | \(.unit) | \(cell("drive")) | \(cell("keep")) | \(cell("keep-mt")) | \(cell("null")) | \(cell("tmpfs")) | \(to("keep")) | \(to("null")) |"
' "$results"

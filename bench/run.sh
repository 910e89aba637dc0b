#!/usr/bin/env bash
# Times gleaner against the I/O floor on one generated feed.
#
#   bench/run.sh [ARTICLES] [GROUPS] [BAGS] [RUNS]     (defaults 200000 1000 100 5)
#
# Environment: BENCH_SEED (feed seed, default 1), TMPDIR (where the feed and
# the outputs go; needs about twice the feed size free), GLEANER_BIN (time
# this gleaner instead of the one built here, e.g. an older version),
# BENCH_MODERN (percent of modern MIME/UTF-8 articles in the feed, default 0),
# GLEANER_OPTIONS (options for gleaner, e.g. --cp437), GLEANER_BASELINE (time
# this other gleaner too, e.g. an older build, in the same rounds: floor,
# baseline, gleaner), GLEANER_BASELINE_OPTIONS (its options, default none: an
# older build may not know the newer ones), BENCH_DELETE (y: the runs delete
# the bags they tossed, each run on a fresh copy of the feed made outside the
# timed part; default n).
#
# Besides the floor, a floor that ends with the same barriers as gleaner
# (its writes made durable every 64 MiB and at the end, and with y its bags
# deleted after them) is timed; gleaner is run with --stats where it has it,
# and its barrier count and time are reported.
set -euo pipefail

articles=${1:-200000}
groups=${2:-1000}
bags=${3:-100}
runs=${4:-5}
seed=${BENCH_SEED:-1}
modern=${BENCH_MODERN:-0}
delete=${BENCH_DELETE:-n}
if [[ $delete != y && $delete != n ]]; then
  echo "bench/run.sh: BENCH_DELETE must be y or n" >&2
  exit 2
fi
read -r -a gleaner_options <<<"${GLEANER_OPTIONS:-}"
read -r -a baseline_options <<<"${GLEANER_BASELINE_OPTIONS:-}"
for v in "$articles" "$groups" "$bags" "$runs" "$seed" "$modern"; do
  if ! [[ $v =~ ^[0-9]+$ ]]; then
    echo "usage: bench/run.sh [ARTICLES] [GROUPS] [BAGS] [RUNS]  (whole numbers)" >&2
    exit 2
  fi
done
if ((runs < 1)); then
  echo "bench/run.sh: RUNS must be at least 1" >&2
  exit 2
fi
timer=/usr/bin/time
if [[ ! -x $timer ]]; then
  echo "bench/run.sh: $timer is needed to measure peak memory" >&2
  exit 1
fi

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build-release
work=$(mktemp -d "${TMPDIR:-/tmp}/gleaner-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# --- build -------------------------------------------------------------------
echo "building Release in $build ..."
if ! { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
  cmake --build "$build" --target feedgen floor -j2; } >"$work/build.log" 2>&1; then
  tail -n 30 "$work/build.log" >&2
  echo "bench/run.sh: the build failed" >&2
  exit 1
fi
feedgen=$build/bench/feedgen
floor=$build/bench/floor
gleaner=$build/gleaner/gleaner
gleaner_rc=0
if [[ -n ${GLEANER_BIN:-} ]]; then
  gleaner=$GLEANER_BIN
else
  cmake --build "$build" --target gleaner -j2 >"$work/gleaner-build.log" 2>&1 || gleaner_rc=$?
fi
baseline=${GLEANER_BASELINE:-}
# The runs start in the output directory: paths are made absolute here.
if [[ $gleaner == */* && -e $gleaner ]]; then gleaner=$(realpath "$gleaner"); fi
if [[ $baseline == */* && -e $baseline ]]; then baseline=$(realpath "$baseline"); fi
if [[ -n $baseline && ! -x $baseline ]]; then
  echo "bench/run.sh: GLEANER_BASELINE $baseline is no executable" >&2
  exit 2
fi
if ((gleaner_rc == 0)) && [[ -x $gleaner ]]; then
  have_gleaner=1
else
  have_gleaner=0
  # With Makefiles, "make gleaner" quietly succeeds on the build directory of
  # that name while no such target exists.
  if ((gleaner_rc == 0)) || grep -qiE 'no rule to make target|unknown target' "$work/gleaner-build.log"; then
    echo "gleaner is missing (no gleaner target yet): reporting the floor only"
  else
    tail -n 20 "$work/gleaner-build.log" >&2
    echo "gleaner failed to build: reporting the floor only"
  fi
fi

# --- feed --------------------------------------------------------------------
echo "generating $articles articles over $groups groups in $bags bags (seed $seed) ..."
"$feedgen" --seed "$seed" --articles "$articles" --groups "$groups" --bags "$bags" \
  --modern "$modern" --out "$work/feed"
input_bytes=$(find "$work/feed" -name '*.bag' -printf '%s\n' | awk '{ s += $1 } END { printf "%d", s }')
bag_count=$(find "$work/feed" -name '*.bag' | wc -l)

# --- runs --------------------------------------------------------------------
# Each run gets a fresh output root (and with y a fresh copy of the feed in
# $work/in); the previous output is removed and synced to disk outside the
# timed part so its write-back does not land in the next run.
# Results: one "wall-seconds kilobytes user-seconds system-seconds" line per run in $work/<program>.times.
source_dir=$work/feed
if [[ $delete == y ]]; then source_dir=$work/in; fi
fresh_root() {
  rm -rf "$work/run"
  if [[ $delete == y ]]; then
    rm -rf "$work/in"
    cp -r "$work/feed" "$work/in"
  fi
  sync
  mkdir -p "$work/run/NEWS"
}

# time_floor NAME [OPTION...]
time_floor() {
  local name=$1
  shift
  fresh_root
  if ! "$timer" -f '%e %M %U %S' -o "$work/t" "$floor" "$@" "$source_dir" "$work/run/NEWS"; then
    echo "bench/run.sh: $name failed" >&2
    exit 1
  fi
  tail -n 1 "$work/t" >>"$work/$name.times"
}
floor_barrier_options=(--sync)
if [[ $delete == y ]]; then floor_barrier_options+=(--delete); fi
if ((have_gleaner)) && "$gleaner" --help 2>/dev/null | grep -q -- --stats; then
  gleaner_options+=(--stats)
fi

# time_gleaner NAME BINARY [OPTION...]: one run of BINARY, its times added to
# $work/NAME.times.
time_gleaner() {
  local name=$1 binary=$2
  shift 2
  fresh_root
  local rc=0
  (cd "$work/run" && "$timer" -f '%e %M %U %S' -o "$work/t" "$binary" "$@" "$source_dir" NEWS \
    "$delete" >"$work/$name.out") || rc=$?
  if ((rc != 0)); then
    tail -n 5 "$work/$name.out" >&2 || true
    echo "bench/run.sh: $name exited with status $rc; dropping it from the report" >&2
    if [[ $name == baseline ]]; then baseline=""; else have_gleaner=0; fi
    return
  fi
  tail -n 1 "$work/t" >>"$work/$name.times"
  local left
  left=$(find "$source_dir" -name '*.bag' | wc -l)
  if [[ $delete == n ]] && ((left != bag_count)); then
    echo "bench/run.sh: $name removed .bag files although told to keep them" >&2
    exit 1
  fi
  if [[ $delete == y ]] && ((left != 0)); then
    echo "bench/run.sh: $name kept $left .bag files although told to delete them" >&2
    exit 1
  fi
  # "Barriers: N, M system calls, S s making writes durable, W s waited for"
  sed -n 's/^Barriers: \([0-9]*\), \([0-9]*\) system calls, \([0-9.]*\) s making writes durable, \([0-9.]*\) s waited for$/\1 \2 \3 \4/p' \
    "$work/$name.out" >>"$work/$name.barriers"
}

for ((r = 1; r <= runs; r++)); do
  echo "run $r/$runs ..."
  time_floor floor
  time_floor floor+b "${floor_barrier_options[@]}"
  if [[ -n $baseline ]]; then
    time_gleaner baseline "$baseline" ${baseline_options[@]+"${baseline_options[@]}"}
  fi
  if ((have_gleaner)); then
    time_gleaner gleaner "$gleaner" ${gleaner_options[@]+"${gleaner_options[@]}"}
  fi
done
rm -rf "$work/run"

# --- report ------------------------------------------------------------------
# Median of a column of a times file (the mean of the middle two for an even count).
median() {
  awk -v col="$2" '{ print $col }' "$1" | sort -g | awk '
    { v[NR] = $1 }
    END { if (NR % 2) printf "%.3f", v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Median of user + system time.
cpu_median() {
  awk '{ print $3 + $4 }' "$1" | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }'
}

report() {  # name times-file
  local secs kb cpu
  secs=$(median "$2" 1)
  kb=$(median "$2" 2)
  cpu=$(cpu_median "$2")
  awk -v n="$1" -v s="$secs" -v kb="$kb" -v cpu="$cpu" -v a="$articles" -v b="$input_bytes" \
    -v all="$(awk '{ printf "%s ", $1 }' "$2")" '
    BEGIN {
      if (s <= 0) s = 0.005  # below the timer resolution
      printf "%-8s %7.2f %7.2f %11.0f %7.1f %8.1f   %s\n", n, s, cpu, a / s, b / 1e6 / s, kb * 1024 / 1e6, all
    }'
}

echo
echo "feed:    $articles articles, $groups groups, $bag_count bags, $(awk -v b="$input_bytes" 'BEGIN { printf "%.1f", b / 1e6 }') MB (seed $seed, $modern% modern)"
echo "gleaner: options: ${gleaner_options[*]:-none}; DELETEFLAG $delete"
echo "floor+b: the floor with barriers: ${floor_barrier_options[*]}"
if [[ -n $baseline ]]; then echo "baseline: $baseline, options: ${GLEANER_BASELINE_OPTIONS:-none}"; fi
echo "machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p'), kernel $(uname -r)"
echo "runs:    $runs, medians; cpu = user + system; RSS = peak resident set; MB = 10^6 bytes; warm page cache"
echo "load:    $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the end; wall times mean little on a busy machine"
echo
printf '%-8s %7s %7s %11s %7s %8s   %s\n' program 'wall s' 'cpu s' articles/s MB/s 'RSS MB' 'wall s of every run'
report floor "$work/floor.times"
report floor+b "$work/floor+b.times"
if [[ -n $baseline && -s $work/baseline.times ]]; then report baseline "$work/baseline.times"; fi
if ((have_gleaner)) && [[ -s $work/gleaner.times ]]; then
  report gleaner "$work/gleaner.times"
  awk -v g="$(median "$work/gleaner.times" 1)" -v f="$(median "$work/floor.times" 1)" '
    BEGIN { if (f <= 0) f = 0.005; printf "\ngleaner/floor: %.2fx the wall time of the floor\n", g / f }'
  awk -v g="$(median "$work/gleaner.times" 1)" -v f="$(median "$work/floor+b.times" 1)" '
    BEGIN { if (f <= 0) f = 0.005; printf "gleaner/floor+b: %.2fx the wall time of the floor with barriers\n", g / f }'
  if [[ -s $work/gleaner.barriers ]]; then
    echo "gleaner barriers (medians): $(median "$work/gleaner.barriers" 1) barriers," \
      "$(median "$work/gleaner.barriers" 2) system calls, $(median "$work/gleaner.barriers" 3) s" \
      "making writes durable, $(median "$work/gleaner.barriers" 4) s waited for"
  fi
  if [[ -n $baseline && -s $work/baseline.times ]]; then
    awk -v g="$(median "$work/gleaner.times" 1)" -v b="$(median "$work/baseline.times" 1)" \
      -v gc="$(cpu_median "$work/gleaner.times")" -v bc="$(cpu_median "$work/baseline.times")" '
      BEGIN {
        if (b <= 0) b = 0.005
        if (bc <= 0) bc = 0.005
        printf "gleaner/baseline: %.2fx the wall time (cpu %.2fx)\n", g / b, gc / bc
      }'
  fi
else
  echo "gleaner  (missing)"
fi

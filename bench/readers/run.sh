#!/usr/bin/env bash
# Reading benchmark: our LAMMPS dump loader at 1 and 8 workers against MDAnalysis on the same
# ~100 MB custom dump (10,000 atoms x 200 frames), in one run. The dump is generated once into the
# build folder (not committed).
#   usage: bench/readers/run.sh [build-dir]   (default build/bench)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/bench}"
py="${PYTHON:-/work/main/.venv/bin/python}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHLCY_BUILD_BENCH=ON -DHLCY_BUILD_TESTS=OFF \
  -DHLCY_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" -j4 --target bench_readers >/dev/null

dump="$build/bench_readers_10000x200.dump"
[ -f "$dump" ] || "$py" "$root/bench/readers/make_dump.py" "$dump"

# Warm the page cache so that every reader sees the same (cached) file.
cat "$dump" >/dev/null

# The machine may be shared: each reader runs several times and the fastest run counts.
best() {  # best <runs> <command...>: the output line with the smallest time (field 2)
  local runs=$1; shift
  for _ in $(seq "$runs"); do "$@"; done | sort -g -k2,2 | head -1
}
mda=$(best 3 "$py" "$root/bench/readers/bench_mdanalysis.py" "$dump")
echo "$mda"
t_mda=$(echo "$mda" | awk '{print $2}')
for threads in 1 8; do
  ours=$(HLCY_NUM_THREADS=$threads best 5 "$build/bench/readers/bench_readers" stream "$dump")
  echo "$ours"
  t_ours=$(echo "$ours" | awk '{print $2}')
  echo "threads $threads; MDAnalysis/ours time ratio: $(echo "$t_mda / $t_ours" | bc -l | cut -c1-6)"
done

#!/usr/bin/env bash
# RDF and MSD against freud and MDAnalysis, measured in the same run on the same synthetic data.
#   RDF: 10,000 atoms × 100 frames, groups of 5,000 and 5,000, r_max 10 Å, 200 bins.
#   MSD: 1,000 atoms × 2,000 frames, every lag.
# Usage: bench/analysis/run.sh [THREADS]   (default 4; our side and freud also run on 1 thread)
# PYTHON defaults to the project's .venv; tidynamics (for EinsteinMSD fft=True) is installed into
# the build folder with --target when it is missing, never into the environment itself.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
threads="${1:-4}"
python="${PYTHON:-$root/.venv/bin/python}"
build="$root/build/bench"
data="$build/analysis-data"
mkdir -p "$data"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHLCY_BUILD_TESTS=OFF -DHLCY_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target analysis_bench -j4 >/dev/null
bench="$build/bench/analysis/analysis_bench"

if ! "$python" -c "import tidynamics" 2>/dev/null && [ ! -d "$build/pyextra/tidynamics" ]; then
  "$python" -m pip install -q --no-deps --target "$build/pyextra" tidynamics || true
fi
export PYTHONPATH="$build/pyextra${PYTHONPATH:+:$PYTHONPATH}"

[ -f "$data/rdf.bin" ] && [ -f "$data/msd.bin" ] || "$python" "$here/make_data.py" "$data"

results="$data/results.txt"
: > "$results"
for t in 1 "$threads"; do
  "$bench" rdf "$data/rdf.bin" "$t" 3 "$data/rdf_ours.dat" | sed 's/^rdf/ours_rdf/' | tee -a "$results"
done
"$python" "$here/peers.py" rdf "$data" "$data/rdf_ours.dat" 1 "$threads" | sed 's/^/rdf_/' | tee -a "$results"
for t in 1 "$threads"; do
  "$bench" msd "$data/msd.bin" "$t" 3 "$data/msd_ours.dat" | sed 's/^msd/ours_msd/' | tee -a "$results"
done
"$python" "$here/peers.py" msd "$data" "$data/msd_ours.dat" | sed 's/^/msd_/' | tee -a "$results"

"$python" - "$results" "$threads" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    if line.startswith("#"):
        continue
    name, t, s = line.split()[:3]
    rows[(name, int(t))] = float(s)
T = int(sys.argv[2])
def ratio(peer, ours):
    if peer in rows and ours in rows:
        return f"{rows[peer] / rows[ours]:.2f}x"
    return "n/a"
print()
print(f"RDF (10,000 atoms x 100 frames, r_max 10, 200 bins): time of peer / time of ours")
print(f"  freud, 1 thread:          {ratio(('rdf_freud', 1), ('ours_rdf', 1))}")
print(f"  freud, {T} threads:         {ratio(('rdf_freud', T), ('ours_rdf', T))}")
print(f"  MDAnalysis InterRDF (1 thread) vs ours on 1: {ratio(('rdf_mdanalysis', 1), ('ours_rdf', 1))}, vs ours on {T}: {ratio(('rdf_mdanalysis', 1), ('ours_rdf', T))}")
print(f"MSD (1,000 atoms x 2,000 frames, every lag): time of peer / time of ours")
for peer in ("msd_tidynamics", "msd_mdanalysis_fft_true", "msd_mdanalysis_fft_false"):
    print(f"  {peer[4:]} (1 thread) vs ours on 1: {ratio((peer, 1), ('ours_msd', 1))}, vs ours on {T}: {ratio((peer, 1), ('ours_msd', T))}")
PY

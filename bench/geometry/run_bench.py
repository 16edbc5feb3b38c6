"""Geometry queries against ASE on the same coordinates and cell.

Times, best of a few runs each:
  - all-pairs distances of 5,000 atoms, without and with the minimum image
    (ours: System::get_all_distances; ASE: ase.geometry.get_distances, with the minimum image
    called on blocks of 100 rows because one call needs more memory than the machine has),
  - the neighbour list at cutoff 3 A of 50,000 atoms
    (ours: System::get_neighbor_list; ASE: ase.neighborlist.neighbor_list("ijd")).
Atoms are uniform in a cube at 0.1 atoms/A^3 (about liquid water's atom density).

usage: python run_bench.py BUILD_DIR [THREADS ...]     (default threads: 1 and 4)
BUILD_DIR holds bench/geometry/bench_geometry (configure with -DHLCY_BUILD_BENCH=ON).
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np
from ase import Atoms
from ase.geometry import get_distances
from ase.neighborlist import neighbor_list

REPEATS = 3
CUTOFF = 3.0


def cube(n, density=0.1, seed=1):
    edge = (n / density) ** (1.0 / 3.0)
    rng = np.random.default_rng(seed)
    return rng.random((n, 3)) * edge, np.diag([edge] * 3)


def write_coords(path, pos, cell):
    with open(path, "w") as f:
        f.write(f"{len(pos)}\n")
        f.write(" ".join(repr(float(x)) for x in cell.ravel()) + "\n")
        np.savetxt(f, pos, fmt="%.17g")


def best_of(fn, repeats=REPEATS):
    best = float("inf")
    result = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def ase_distances_by_blocks(pos, cell, rows=100):
    out = np.empty((len(pos), len(pos)))
    for lo in range(0, len(pos), rows):
        out[lo:lo + rows] = get_distances(pos[lo:lo + rows], pos, cell=cell, pbc=True)[1]
    return out


def ours(driver, coords, what, threads, repeats=REPEATS):
    env = dict(os.environ, HLCY_NUM_THREADS=str(threads))
    out = subprocess.run([driver, coords, what, str(repeats), str(CUTOFF)], env=env, check=True,
                         capture_output=True, text=True).stdout.split()
    return int(out[1]), float(out[3]), float(out[5])


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/bench")
    threads = [int(t) for t in sys.argv[2:]] or [1, 4]
    driver = str(build / "bench" / "geometry" / "bench_geometry")
    print(f"ASE runs on numpy in one thread (OMP/BLAS threads as the environment sets them); "
          f"our runs use the stated worker count.")
    with tempfile.TemporaryDirectory() as tmp:
        pos5, cell5 = cube(5000)
        c5 = os.path.join(tmp, "c5.txt")
        write_coords(c5, pos5, cell5)
        for what, mic in (("dist", False), ("dist_mic", True)):
            if mic:
                # One call on all 5,000 atoms needs more memory than the machine has (ASE's general
                # minimum-image search holds 27 images of all 12.5 million pair vectors), so ASE
                # gets the matrix in blocks of rows, each block one get_distances call.
                # About a minute per run: one run.
                t_ase, d = best_of(lambda: ase_distances_by_blocks(pos5, cell5), repeats=1)
            else:
                t_ase, d = best_of(lambda: get_distances(pos5, cell=cell5, pbc=False)[1])
            ase_sum = float(d.sum())
            del d
            for t in threads:
                used, t_ours, our_sum = ours(driver, c5, what, t)
                print(f"get_all_distances 5000 atoms mic={mic}: ASE {t_ase:.3f} s, ours {t_ours:.3f} s "
                      f"at {used} threads, ASE/ours = {t_ase / t_ours:.1f}  "
                      f"(sum of distances: ASE {ase_sum:.6e}, ours {our_sum:.6e})")

        pos50, cell50 = cube(50000)
        c50 = os.path.join(tmp, "c50.txt")
        write_coords(c50, pos50, cell50)
        atoms = Atoms("O50000", positions=pos50, cell=cell50, pbc=True)
        t_ase, (i, j, d) = best_of(lambda: neighbor_list("ijd", atoms, CUTOFF))
        ase_pairs = int(np.count_nonzero(i < j))
        for t in threads:
            used, t_ours, our_pairs = ours(driver, c50, "nlist", t)
            print(f"get_neighbor_list 50000 atoms cutoff {CUTOFF}: ASE {t_ase:.3f} s, ours {t_ours:.4f} s "
                  f"at {used} threads, ASE/ours = {t_ase / t_ours:.1f}  "
                  f"(pairs i<j: ASE {ase_pairs}, ours {int(our_pairs)})")


if __name__ == "__main__":
    main()

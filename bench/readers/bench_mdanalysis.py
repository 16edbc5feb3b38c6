"""MDAnalysis's LAMMPS dump reader loading the benchmark dump into one (frames, atoms, 3) array:
the Universe (topology and frame offsets) and every frame's positions copied out.

usage: python bench_mdanalysis.py DUMP  -> prints "mdanalysis_seconds S frames F atoms N"
"""
import sys
import time
import warnings

import numpy as np
import MDAnalysis as mda

warnings.filterwarnings("ignore")


def main():
    path = sys.argv[1]
    t0 = time.perf_counter()
    u = mda.Universe(path, format="LAMMPSDUMP")
    arr = np.empty((len(u.trajectory), len(u.atoms), 3), dtype=np.float64)
    for f, ts in enumerate(u.trajectory):
        arr[f] = ts.positions
    t1 = time.perf_counter()
    print(f"mdanalysis_seconds {t1 - t0:.4f} frames {arr.shape[0]} atoms {arr.shape[1]}")


if __name__ == "__main__":
    main()

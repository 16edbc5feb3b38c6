"""Writes the synthetic trajectories of the analysis benchmark (format: see analysis_bench.cpp).

rdf.bin: 10,000 points uniform in a cube of edge 46.4 Å (about 0.1 atoms per Å³, a liquid's
number density), 100 frames, group A = atoms 0-4999, group B = atoms 5000-9999.
msd.bin: 1,000 atoms, 2,000 frames of a Gaussian random walk (0.3 Å per axis and frame), written
unwrapped; the box (200 Å) is large enough that nothing is shifted.
"""
import sys

import numpy as np


def write(path, pos, cells, a, b):
    with open(path, "wb") as f:
        np.array([pos.shape[0], pos.shape[1], len(a), len(b)], dtype="<i8").tofile(f)
        pos.astype("<f8").tofile(f)
        cells.astype("<f8").tofile(f)
        np.asarray(a, dtype="<i8").tofile(f)
        np.asarray(b, dtype="<i8").tofile(f)


def main(out_dir):
    rng = np.random.default_rng(2026)
    edge, frames, n = 46.4, 100, 10_000
    pos = rng.uniform(0.0, edge, size=(frames, n, 3))
    cells = np.tile(np.diag([edge] * 3), (frames, 1, 1))
    write(f"{out_dir}/rdf.bin", pos, cells, np.arange(0, 5000), np.arange(5000, 10000))

    frames, n = 2000, 1000
    steps = rng.normal(0.0, 0.3, size=(frames, n, 3))
    steps[0] = rng.uniform(50.0, 150.0, size=(n, 3))
    pos = np.cumsum(steps, axis=0)
    cells = np.tile(np.diag([200.0] * 3), (frames, 1, 1))
    write(f"{out_dir}/msd.bin", pos, cells, np.arange(n), [])


if __name__ == "__main__":
    main(sys.argv[1])

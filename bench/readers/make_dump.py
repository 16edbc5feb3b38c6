"""Writes the reading benchmark's input: a LAMMPS custom dump (id type element xu yu zu) of
10,000 atoms over 200 frames, about 100 MB, in the layout LAMMPS writes (a random walk in a 50 Å box).

usage: python make_dump.py OUT [n_atoms] [n_frames]
"""
import sys

import numpy as np


def main():
    out = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
    frames = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    rng = np.random.default_rng(2026)
    box = 50.0
    pos = rng.uniform(0.0, box, size=(n, 3))
    types = rng.integers(1, 3, size=n)
    elements = np.where(types == 1, "O", "H")
    ids = np.arange(1, n + 1)
    with open(out, "w") as f:
        for step in range(frames):
            f.write(f"ITEM: TIMESTEP\n{step * 100}\nITEM: NUMBER OF ATOMS\n{n}\n")
            f.write("ITEM: BOX BOUNDS pp pp pp\n")
            for _ in range(3):
                f.write(f"0.0000000000000000e+00 {box:.16e}\n")
            f.write("ITEM: ATOMS id type element xu yu zu\n")
            lines = [
                f"{i} {t} {e} {x:.10f} {y:.10f} {z:.10f}\n"
                for i, t, e, (x, y, z) in zip(ids, types, elements, pos)
            ]
            f.write("".join(lines))
            pos += rng.normal(0.0, 0.1, size=pos.shape)


if __name__ == "__main__":
    main()

"""Prints the MDAnalysis reference numbers used by src/core/rdf_test.cpp and msd_test.cpp.

The synthetic trajectory comes from a 64-bit linear congruential generator that the C++ tests
reproduce bit for bit: next = (6364136223846793005 * x + 1442695040888963407) mod 2**64, and a
uniform number in [0, 1) is (next >> 11) * 2**-53.

RDF: 40 atoms, 5 frames, cubic box of edge 12 + 0.5 f Å in frame f, coordinates uniform in the box;
InterRDF(atoms 0-19, atoms 20-39, nbins=10, range=(0, 5)).
MSD: 6 atoms, 12 frames, each step a uniform displacement in [-1.5, 1.5) Å per axis from a start
uniform in a 10 Å box; EinsteinMSD(select="all", msd_type="xyz", fft=False) on these unwrapped
coordinates (the C++ test feeds them wrapped into the box and unwraps them itself).

MDAnalysis keeps coordinates as float32, so the C++ tests round theirs to float first. Run with /work/main/.venv/bin/python (MDAnalysis 2.11).
"""
import warnings

import numpy as np
import MDAnalysis as mda
from MDAnalysis.analysis.msd import EinsteinMSD
from MDAnalysis.analysis.rdf import InterRDF
from MDAnalysis.coordinates.memory import MemoryReader

MASK = (1 << 64) - 1


class Lcg:
    def __init__(self, seed):
        self.x = seed

    def uniform(self):
        self.x = (6364136223846793005 * self.x + 1442695040888963407) & MASK
        return (self.x >> 11) * 2.0**-53


def universe(coords, boxes):
    u = mda.Universe.empty(coords.shape[1], trajectory=True)
    u.load_new(coords, format=MemoryReader, dimensions=boxes)
    return u


def rdf_reference():
    rng = Lcg(12345)
    frames, n = 5, 40
    coords = np.zeros((frames, n, 3))
    boxes = np.zeros((frames, 6))
    for f in range(frames):
        edge = 12.0 + 0.5 * f
        boxes[f] = [edge, edge, edge, 90, 90, 90]
        for i in range(n):
            for a in range(3):
                coords[f, i, a] = rng.uniform() * edge
    u = universe(coords, boxes)
    r = InterRDF(u.atoms[:20], u.atoms[20:], nbins=10, range=(0.0, 5.0)).run()
    print("rdf bins", ", ".join(repr(float(x)) for x in r.results.bins))
    print("rdf g", ", ".join(repr(float(x)) for x in r.results.rdf))
    print("rdf count", ", ".join(str(int(x)) for x in r.results.count))


def msd_reference():
    rng = Lcg(987654321)
    frames, n = 12, 6
    coords = np.zeros((frames, n, 3))
    for i in range(n):
        for a in range(3):
            coords[0, i, a] = rng.uniform() * 10.0
    for f in range(1, frames):
        for i in range(n):
            for a in range(3):
                coords[f, i, a] = coords[f - 1, i, a] + (rng.uniform() * 3.0 - 1.5)
    boxes = np.tile([10.0, 10.0, 10.0, 90, 90, 90], (frames, 1))
    u = universe(coords, boxes)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = EinsteinMSD(u, select="all", msd_type="xyz", fft=False).run()
    print("msd", ", ".join(repr(float(x)) for x in m.results.timeseries))


if __name__ == "__main__":
    rdf_reference()
    msd_reference()

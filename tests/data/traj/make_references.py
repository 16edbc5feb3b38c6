"""Writes the reference values the C++ tests compare against, from MDAnalysis's own readers and
analyses of the fixtures made by make_fixtures.sh (run: /work/main/.venv/bin/python make_references.py).

reference_positions.txt: per file, the frame and atom counts and, per frame, the box dimensions
(a, b, c, alpha, beta, gamma) and the positions of atoms 0, 1 and the last one, as MDAnalysis reads
them (LAMMPSDUMP reader for the dumps; its GRO reader for each frame of a .gro file, split into
single-frame files because MDAnalysis reads only the first frame of a .gro).

element_counts.txt: per cut-down protein, lipid and ion .gro file, the number of atoms of each
element MDAnalysis's default guesser gives from the atom names.

reference_analysis.txt: RDF curves (MDAnalysis.analysis.rdf.InterRDF, norm="rdf", the same bins
and range as our command) and MSD curves (MDAnalysis.analysis.msd.EinsteinMSD, fft=False, on the
unwrapped coordinates: LAMMPS's xu yu zu, or MDAnalysis's NoJump transformation of wrapped
ones), one "rdf"/"msd" block per case, values in full double precision.
"""
import os
import tempfile
import warnings

import numpy as np
import MDAnalysis as mda
from MDAnalysis.analysis.rdf import InterRDF
from MDAnalysis.analysis.msd import EinsteinMSD
from MDAnalysis.transformations.nojump import NoJump

warnings.filterwarnings("ignore")
HERE = os.path.dirname(os.path.abspath(__file__))


def dump_universe(name):
    return mda.Universe(os.path.join(HERE, name), format="LAMMPSDUMP", dt=1.0)


def gro_universe(name):
    """All frames of a .gro file as one in-memory universe."""
    path = os.path.join(HERE, name)
    with open(path) as f:
        lines = f.readlines()
    frames, dims, i = [], [], 0
    first = None
    with tempfile.TemporaryDirectory() as tmp:
        k = 0
        while i < len(lines):
            n = int(lines[i + 1])
            block = lines[i:i + n + 3]
            i += n + 3
            one = os.path.join(tmp, f"f{k}.gro")
            with open(one, "w") as g:
                g.writelines(block)
            u = mda.Universe(one)
            frames.append(u.atoms.positions.astype(np.float64))
            dims.append(u.dimensions.copy())
            if first is None:
                first = u
            k += 1
        u = mda.Universe(os.path.join(tmp, "f0.gro"))
        u.load_new(np.array(frames), format=mda.coordinates.memory.MemoryReader, dimensions=np.array(dims), dt=1.0)
    return u


def universe(name):
    return gro_universe(name) if name.endswith(".gro") else dump_universe(name)


def write_positions(out):
    for name in ["lj_atom.dump", "lj_custom.dump", "lj_tilted.dump", "water.gro", "water_traj.gro", "water_tric.gro"]:
        u = universe(name)
        n = len(u.atoms)
        out.write(f"file {name}\nshape {len(u.trajectory)} {n}\n")
        for f, ts in enumerate(u.trajectory):
            p = u.atoms.positions
            vals = list(ts.dimensions) + list(p[0]) + list(p[1]) + list(p[n - 1])
            out.write("frame %d %s\n" % (f, " ".join(repr(float(v)) for v in vals)))


# Each case: file, selection for group A (and B), r_max, bins or max_lag, dt.
RDF_CASES = [
    ("lj_custom.dump", "type 1", "type 2", 3.0, 60),
    ("lj_atom.dump", "type 1", "type 2", 3.5, 35),
    ("lj_tilted.dump", "type 2", "type 1", 3.0, 30),
    ("water_traj.gro", "name OW", "name HW1 HW2", 7.0, 70),
]
# Wrapped inputs (atom-style dump, the mdrun trajectory) are unwrapped first with MDAnalysis's
# NoJump transformation; the custom dump holds xu yu zu, unwrapped by LAMMPS.
MSD_CASES = [
    ("lj_custom.dump", "type 1", 0, 1.0, False),
    ("lj_custom.dump", "type 2", 4, 2.5, False),
    ("lj_atom.dump", "type 1", 0, 1.0, True),
    ("water_traj.gro", "name OW", 0, 1.0, True),
]


def write_analysis(out):
    for name, sa, sb, rmax, bins in RDF_CASES:
        u = universe(name)
        a, b = u.select_atoms(sa), u.select_atoms(sb)
        r = InterRDF(a, b, nbins=bins, range=(0.0, rmax), norm="rdf").run()
        out.write(f"rdf {name} | {sa} | {sb} | {rmax!r} {bins} {len(a)} {len(b)}\n")
        out.write("r " + " ".join(repr(float(x)) for x in r.results.bins) + "\n")
        out.write("g " + " ".join(repr(float(x)) for x in r.results.rdf) + "\n")
    for name, sel, max_lag, dt, nojump in MSD_CASES:
        u = universe(name)
        if nojump:
            u.trajectory.add_transformations(NoJump())
        m = EinsteinMSD(u, select=sel, msd_type="xyz", fft=False).run()
        curve = m.results.timeseries
        if max_lag:
            curve = curve[: max_lag + 1]
        out.write(f"msd {name} | {sel} | {max_lag} {dt!r} {m.n_particles}\n")
        out.write("t " + " ".join(repr(float(k * dt)) for k in range(len(curve))) + "\n")
        out.write("m " + " ".join(repr(float(x)) for x in curve) + "\n")


def write_element_counts(out):
    from collections import Counter
    from MDAnalysis.guesser.default_guesser import DefaultGuesser
    guess = DefaultGuesser(None).guess_atom_element
    for name in ("adk_cut.gro", "cobrotoxin_cut.gro", "membrane_cut.gro"):
        with open(os.path.join(HERE, name)) as f:
            lines = f.read().split("\n")
        n = int(lines[1])
        counts = Counter(guess(l[10:15].strip()).capitalize() for l in lines[2:2 + n])
        out.write(name + " " + " ".join(f"{e}={c}" for e, c in sorted(counts.items())) + "\n")


if __name__ == "__main__":
    with open(os.path.join(HERE, "reference_positions.txt"), "w") as out:
        write_positions(out)
    with open(os.path.join(HERE, "reference_analysis.txt"), "w") as out:
        write_analysis(out)
    with open(os.path.join(HERE, "element_counts.txt"), "w") as out:
        write_element_counts(out)

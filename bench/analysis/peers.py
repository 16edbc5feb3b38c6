"""Times the peers on the files of make_data.py and prints one line per run: "<name> <threads>
<seconds> <max |difference| from our curve>".

rdf: freud.density.RDF(bins=200, r_max=10) accumulated over the frames (reset=False), at each
thread count given (freud.parallel.set_num_threads), and MDAnalysis InterRDF(A, B, nbins=200,
range=(0, 10)), which runs on one thread. msd: tidynamics.msd per atom, then MDAnalysis
EinsteinMSD(select="all", msd_type="xyz") with fft=True (needs tidynamics) and fft=False, one
thread.

Usage: peers.py rdf|msd DATA_DIR OUR_CURVE THREADS...
"""
import sys
import time
import warnings

import numpy as np


def read(path):
    with open(path, "rb") as f:
        frames, n, na, nb = (int(v) for v in np.fromfile(f, dtype="<i8", count=4))
        pos = np.fromfile(f, dtype="<f8", count=frames * n * 3).reshape(frames, n, 3)
        cells = np.fromfile(f, dtype="<f8", count=frames * 9).reshape(frames, 3, 3)
        a = np.fromfile(f, dtype="<i8", count=na)
        b = np.fromfile(f, dtype="<i8", count=nb)
    return pos, cells, a, b


def universe(pos, cells):
    import MDAnalysis as mda
    from MDAnalysis.coordinates.memory import MemoryReader

    u = mda.Universe.empty(pos.shape[1], trajectory=True)
    dims = np.array([[c[0, 0], c[1, 1], c[2, 2], 90.0, 90.0, 90.0] for c in cells])
    u.load_new(pos.astype(np.float32), format=MemoryReader, dimensions=dims)
    return u


def rdf(data_dir, ours, threads):
    import freud
    from MDAnalysis.analysis.rdf import InterRDF

    pos, cells, a, b = read(f"{data_dir}/rdf.bin")
    edge = cells[0, 0, 0]
    # freud's boxes are centred on the origin; the shift changes no distance.
    centred = (pos - edge / 2).astype(np.float32)
    box = freud.box.Box.cube(edge)
    for t in threads:
        freud.parallel.set_num_threads(t)
        start = time.perf_counter()
        r = freud.density.RDF(bins=200, r_max=10.0)
        for f in range(centred.shape[0]):
            r.compute(system=(box, centred[f, b]), query_points=centred[f, a], reset=False)
        took = time.perf_counter() - start
        print(f"freud {t} {took:.6f} {np.max(np.abs(r.rdf - ours)):.3g}", flush=True)
    u = universe(pos, cells)
    start = time.perf_counter()
    m = InterRDF(u.atoms[a], u.atoms[b], nbins=200, range=(0.0, 10.0)).run()
    took = time.perf_counter() - start
    print(f"mdanalysis 1 {took:.6f} {np.max(np.abs(m.results.rdf - ours)):.3g}", flush=True)


def tidynamics_msd(pos):
    """The MSD curve (x + y + z, averaged over the atoms) by tidynamics, one atom at a time, as
    MDAnalysis's EinsteinMSD(fft=True) calls it."""
    import tidynamics

    acc = np.zeros(pos.shape[0])
    for i in range(pos.shape[1]):
        acc += tidynamics.msd(pos[:, i, :])
    return acc / pos.shape[1]


def msd(data_dir, ours):
    from MDAnalysis.analysis.msd import EinsteinMSD

    pos, cells, _, _ = read(f"{data_dir}/msd.bin")
    try:
        start = time.perf_counter()
        t = tidynamics_msd(pos)
        took = time.perf_counter() - start
        print(f"tidynamics 1 {took:.6f} {np.max(np.abs(t - ours) / np.maximum(1.0, ours)):.3g}", flush=True)
    except ImportError as e:
        print(f"# tidynamics skipped: {e}", flush=True)
    u = universe(pos, cells)
    for fft in (True, False):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            start = time.perf_counter()
            try:
                m = EinsteinMSD(u, select="all", msd_type="xyz", fft=fft).run()
            except ImportError as e:
                print(f"# fft={fft} skipped: {e}", flush=True)
                continue
            took = time.perf_counter() - start
        diff = np.max(np.abs(m.results.timeseries - ours) / np.maximum(1.0, ours))
        print(f"mdanalysis_fft_{str(fft).lower()} 1 {took:.6f} {diff:.3g}", flush=True)


def main():
    kind, data_dir, curve = sys.argv[1:4]
    threads = [int(t) for t in sys.argv[4:]] or [1]
    ours = np.loadtxt(curve)[:, 1]
    if kind == "rdf":
        rdf(data_dir, ours, threads)
    else:
        msd(data_dir, ours)


if __name__ == "__main__":
    main()

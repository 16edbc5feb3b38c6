"""compute_rdf / compute_msd called from Python on a list of ase.Atoms frames, against freud's RDF
and tidynamics' MSD called from Python on the same frames. Both sides start from the list of
Atoms, so the time includes getting the positions and cells out of it (our conversion, the peer's
get_positions/get_cell calls).

    python bench_frames.py {rdf|msd} {hlcy|freud|tidynamics} THREADS --atoms N --frames F [--repeats R]

Prints one JSON line: {"seconds": best time, "curve": [...]}; with --memory also "added_bytes",
the peak resident memory of the timed calls above what the process held with the frames made, and
"positions_bytes", the frames' positions (F × N × 3 doubles). The frames come from a fixed seed,
so every process holds the same ones:
  rdf: N uniform atoms at 0.1 atoms/Å³ in a cube, groups of the two halves, r_max 10 Å, 200 bins;
  msd: a random walk of N atoms (steps of 0.3 Å) well inside a 200 Å cube, every lag.
THREADS sets freud.parallel.set_num_threads for freud; for hlcy the caller sets HLCY_NUM_THREADS
(read when the module starts its pool). tidynamics is serial.
"""
import argparse
import json
import time

import numpy as np

import ase


def rdf_frames(atoms, frames):
    rng = np.random.default_rng(2026)
    edge = (atoms / 0.1) ** (1.0 / 3.0)
    return [ase.Atoms(f"Ar{atoms}", positions=rng.uniform(0.0, edge, size=(atoms, 3)), cell=[edge] * 3, pbc=True)
            for _ in range(frames)]


def msd_frames(atoms, frames):
    rng = np.random.default_rng(2026)
    steps = rng.normal(0.0, 0.3, size=(frames, atoms, 3))
    steps[0] = rng.uniform(50.0, 150.0, size=(atoms, 3))
    pos = np.cumsum(steps, axis=0)
    return [ase.Atoms(f"Ar{atoms}", positions=p, cell=[200.0] * 3, pbc=True) for p in pos]


def resident_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak():
    """Starts the peak resident size afresh (Linux 4.0 and later)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def best_of(fn, repeats):
    best, result = float("inf"), None
    for k in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        dt = time.perf_counter() - t0
        best = min(best, dt)
        if k == 0 and dt > 3.0:
            break
    return best, result


def rdf_hlcy(frames):
    import hlcy
    n = len(frames[0])
    query = f"index 0:{n // 2} with index {n // 2}:{n}"
    hlcy.compute_rdf(frames[:1], query, r_max=10.0, n_bins=200)  # the pool's start, outside the timing
    return lambda: hlcy.compute_rdf(frames, query, r_max=10.0, n_bins=200)[1]


def rdf_freud(frames):
    import freud
    n = len(frames[0])

    def run():
        r = freud.density.RDF(bins=200, r_max=10.0)
        for atoms in frames:
            box = freud.box.Box.from_matrix(np.asarray(atoms.get_cell()).T)
            p = box.wrap(atoms.get_positions().astype(np.float32))  # freud's box is centred on the origin
            r.compute(system=(box, p[n // 2:]), query_points=p[:n // 2], reset=False)
        return r.rdf

    return run


def msd_hlcy(frames):
    import hlcy
    hlcy.compute_msd(frames[:2], "type 0")
    return lambda: hlcy.compute_msd(frames, "type 0")["msd"]


def msd_tidynamics(frames):
    import tidynamics

    def run():
        pos = np.stack([atoms.get_positions() for atoms in frames], axis=1)  # atoms x frames x 3
        return np.mean([tidynamics.msd(p) for p in pos], axis=0)

    return run


SIDES = {("rdf", "hlcy"): (rdf_frames, rdf_hlcy), ("rdf", "freud"): (rdf_frames, rdf_freud),
         ("msd", "hlcy"): (msd_frames, msd_hlcy), ("msd", "tidynamics"): (msd_frames, msd_tidynamics)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["rdf", "msd"])
    ap.add_argument("side", choices=["hlcy", "freud", "tidynamics"])
    ap.add_argument("threads", type=int)
    ap.add_argument("--atoms", type=int, required=True)
    ap.add_argument("--frames", type=int, required=True)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--memory", action="store_true")
    args = ap.parse_args()
    make, side = SIDES[(args.what, args.side)]
    if args.side == "freud":
        import freud
        freud.parallel.set_num_threads(args.threads)
    frames = make(args.atoms, args.frames)
    run = side(frames)
    if args.memory:
        reset_peak()
        base = resident_kib("VmRSS")
    t, curve = best_of(run, args.repeats)
    out = {"seconds": t, "curve": [float(x) for x in curve]}
    if args.memory:
        out["added_bytes"] = (resident_kib("VmHWM") - base) * 1024
        out["positions_bytes"] = args.atoms * args.frames * 3 * 8
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()

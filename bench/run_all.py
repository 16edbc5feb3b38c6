#!/usr/bin/env python3
"""Every benchmark against its peer, in one run, as one table.

    python bench/run_all.py [--build build/bench] [--threads 4] [--quick] [--plot PNG] [--json OUT]

BENCH_QUICK=1 (or --quick) runs smaller inputs so that the whole table takes a few minutes.

Each measurement, ours and the peer's, runs in a process of its own under /usr/bin/time -v, so
the peak resident memory of each side is known (a Python peer's figure includes its interpreter
and imports). Ours are the C++ drivers under bench/*/ (built with -DHLCY_BUILD_BENCH=ON) and, for
the calling overhead, the installed module; the peers run in `run_all.py --peer NAME ...`
processes on the very input our side gets. Times are the best of a few repeats on both sides
(a single run where one run takes more than a few seconds). The ratio is the peer's time divided
by ours: above 1.0 we are faster.
"""
import argparse
import json
import math
import os
import pathlib
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE / "analysis"))  # make_data.py, peers.py

REPEATS = 3


# --------------------------------------------------------------------------------------------
# Measuring


def run_timed(cmd, env=None, stdin_text=None, cwd=None, with_stderr=False):
    """(stdout, peak RSS in MiB) of one command run under /usr/bin/time -v; with_stderr adds its
    standard error as a third value."""
    p = subprocess.run(["/usr/bin/time", "-v"] + [str(c) for c in cmd], input=stdin_text,
                       capture_output=True, text=True, env=env, cwd=cwd)
    if p.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed ({p.returncode}): {p.stderr[-1500:]}")
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
    mb = int(m.group(1)) / 1024.0 if m else float("nan")
    return (p.stdout, mb, p.stderr) if with_stderr else (p.stdout, mb)


def peer(name, *args, env=None):
    """Runs one peer measurement in its own process; returns (its JSON result, peak MiB)."""
    out, mb = run_timed([sys.executable, __file__, "--peer", name] + [str(a) for a in args], env=env)
    line = [l for l in out.splitlines() if l.startswith("{")][-1]
    return json.loads(line), mb


def best_of(fn, repeats=REPEATS, long_run=3.0):
    """Best time of up to `repeats` calls of fn (one call if the first takes over long_run s)."""
    best, result = math.inf, None
    for k in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        dt = time.perf_counter() - t0
        best = min(best, dt)
        if k == 0 and dt > long_run:
            break
    return best, result


# --------------------------------------------------------------------------------------------
# Peers (run as `run_all.py --peer NAME ARGS...`; print one JSON line)


def peer_uff_rdkit():
    uff = load("uff", "compare_rdkit")
    mol = uff.make_chain()
    t, grad = uff.time_rdkit(mol, 0.5)
    return {"seconds": t, "grad": list(grad)}


def peer_uff_cell_rdkit(path):
    uff = load("uff", "compare_rdkit")
    return uff.time_rdkit_cell(path)


def peer_smiles_rdkit(path, repeats):
    smiles_mod = load("smiles", "compare_rdkit")
    total = 0.0
    per = []
    for smi in pathlib.Path(path).read_text().split():
        t, _ = smiles_mod.timed(lambda: smiles_mod.rdkit_road(smi), int(repeats))
        per.append(t)
        total += t
    return {"seconds": total, "per": per}


def peer_ase_distances(coords, mic):
    import numpy as np
    from ase.geometry import get_distances
    pos, cell = read_coords(coords)
    if mic == "1":
        geo = load("geometry", "run_bench")
        t, d = best_of(lambda: geo.ase_distances_by_blocks(pos, cell))
    else:
        t, d = best_of(lambda: get_distances(pos, cell=cell, pbc=False)[1])
    return {"seconds": t, "checksum": float(np.sum(d))}


def peer_ase_nlist(coords, cutoff):
    import numpy as np
    from ase import Atoms
    from ase.neighborlist import neighbor_list
    pos, cell = read_coords(coords)
    atoms = Atoms(f"O{len(pos)}", positions=pos, cell=cell, pbc=True)
    t, (i, j) = best_of(lambda: neighbor_list("ij", atoms, float(cutoff)))
    return {"seconds": t, "checksum": int(np.count_nonzero(i < j))}


def peer_freud_nlist(coords, cutoff, threads):
    """freud.locality.AABBQuery over the cell: the tree's build, the ball query and its NeighborList."""
    import freud
    import numpy as np
    pos, cell = read_coords(coords)
    freud.parallel.set_num_threads(int(threads))
    # freud's box matrix holds the lattice vectors as columns; it wraps into its origin-centred box
    # beforehand (not timed), as a user holding float32 coordinates would have them already.
    box = freud.box.Box.from_matrix(cell.T)
    points = box.wrap(pos.astype(np.float32))
    query = {"r_max": float(cutoff), "exclude_ii": True}

    def run():
        return freud.locality.AABBQuery(box, points).query(points, query).toNeighborList()

    t, nl = best_of(run)
    i, j = nl.query_point_indices, nl.point_indices
    return {"seconds": t, "checksum": int(np.count_nonzero(i < j))}


def peer_rdf_freud(data, threads, curve):
    import freud
    import numpy as np
    import peers
    pos, cells, a, b = peers.read(data)
    edge = cells[0, 0, 0]
    centred = (pos - edge / 2).astype(np.float32)  # freud's box is centred on the origin
    box = freud.box.Box.cube(edge)
    freud.parallel.set_num_threads(int(threads))

    def run():
        r = freud.density.RDF(bins=200, r_max=10.0)
        for f in range(centred.shape[0]):
            r.compute(system=(box, centred[f, b]), query_points=centred[f, a], reset=False)
        return r.rdf

    t, g = best_of(run)
    return {"seconds": t, "diff": float(np.max(np.abs(g - np.loadtxt(curve)[:, 1])))}


def peer_rdf_freud_cell(data, threads, curve):
    """freud.density.RDF(bins=160, r_max=8) in the file's cell (any shape), every frame."""
    import freud
    import numpy as np
    import peers
    pos, cells, a, b = peers.read(data)
    freud.parallel.set_num_threads(int(threads))
    # freud's box matrix holds the lattice vectors as columns, upper triangular: our rows, transposed.
    frames = []
    for f in range(pos.shape[0]):
        box = freud.box.Box.from_matrix(cells[f].T)
        p = box.wrap(pos[f].astype(np.float32))
        frames.append((box, p[b], p[a]))

    def run():
        r = freud.density.RDF(bins=160, r_max=8.0)
        for box, pb, pa in frames:
            r.compute(system=(box, pb), query_points=pa, reset=False)
        return r.rdf

    t, g = best_of(run)
    return {"seconds": t, "diff": float(np.max(np.abs(g - np.loadtxt(curve)[:, 1])))}


def peer_rdf_mdanalysis(data, curve):
    import numpy as np
    import peers
    from MDAnalysis.analysis.rdf import InterRDF
    pos, cells, a, b = peers.read(data)
    u = peers.universe(pos, cells)
    t, m = best_of(lambda: InterRDF(u.atoms[a], u.atoms[b], nbins=200, range=(0.0, 10.0)).run())
    return {"seconds": t, "diff": float(np.max(np.abs(m.results.rdf - np.loadtxt(curve)[:, 1])))}


def peer_msd_mdanalysis(data, fft, curve):
    import warnings
    import numpy as np
    import peers
    from MDAnalysis.analysis.msd import EinsteinMSD
    pos, cells, _, _ = peers.read(data)
    u = peers.universe(pos, cells)
    warnings.simplefilter("ignore")
    t, m = best_of(lambda: EinsteinMSD(u, select="all", msd_type="xyz", fft=fft == "1").run())
    ours = np.loadtxt(curve)[:, 1]
    return {"seconds": t, "diff": float(np.max(np.abs(m.results.timeseries - ours) / np.maximum(1.0, ours)))}


def peer_msd_tidynamics(data, curve):
    import numpy as np
    import peers
    pos, _, _, _ = peers.read(data)
    t, m = best_of(lambda: peers.tidynamics_msd(pos))
    ours = np.loadtxt(curve)[:, 1]
    return {"seconds": t, "diff": float(np.max(np.abs(m - ours) / np.maximum(1.0, ours)))}


def peer_dump_mdanalysis(dump):
    import warnings
    import numpy as np
    import MDAnalysis as mda
    warnings.simplefilter("ignore")

    def run():
        u = mda.Universe(dump, format="LAMMPSDUMP")
        arr = np.empty((len(u.trajectory), len(u.atoms), 3), dtype=np.float64)
        for f, ts in enumerate(u.trajectory):
            arr[f] = ts.positions
        return arr.shape

    t, shape = best_of(run)
    return {"seconds": t, "frames": shape[0], "atoms": shape[1]}


PEERS = {"uff_rdkit": peer_uff_rdkit, "uff_cell_rdkit": peer_uff_cell_rdkit, "smiles_rdkit": peer_smiles_rdkit,
         "ase_distances": peer_ase_distances, "ase_nlist": peer_ase_nlist, "freud_nlist": peer_freud_nlist,
         "rdf_freud": peer_rdf_freud, "rdf_mdanalysis": peer_rdf_mdanalysis,
         "rdf_freud_cell": peer_rdf_freud_cell,
         "msd_mdanalysis": peer_msd_mdanalysis, "msd_tidynamics": peer_msd_tidynamics,
         "dump_mdanalysis": peer_dump_mdanalysis}


def load(sub, file):
    """The module bench/SUB/FILE.py (several folders share script names, so not by sys.path)."""
    import importlib.util
    spec = importlib.util.spec_from_file_location(f"{sub}_{file}", HERE / sub / f"{file}.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def read_coords(path):
    import numpy as np
    with open(path) as f:
        n = int(f.readline())
        cell = np.array([float(x) for x in f.readline().split()]).reshape(3, 3)
        pos = np.loadtxt(f).reshape(n, 3)
    return pos, cell


# --------------------------------------------------------------------------------------------
# Tasks: each appends rows {task, size, threads, ours, peer, peer_s, ours_mb, peer_mb, note}


class Table:
    def __init__(self):
        self.rows = []

    def add(self, task, size, threads, ours, peer_name, peer_s, ours_mb, peer_mb, note="", kind="peer"):
        """kind "split": one call divided into our share and a package's share (not a peer)."""
        row = dict(task=task, size=size, threads=threads, ours=ours, peer=peer_name, peer_s=peer_s,
                   ours_mb=ours_mb, peer_mb=peer_mb, note=note, kind=kind)
        self.rows.append(row)
        print("  " + format_row(row), flush=True)


def bench_uff(cfg, table):
    uff = load("uff", "compare_rdkit")
    with tempfile.TemporaryDirectory() as tmp:
        chain = os.path.join(tmp, "chain.txt")
        uff.write_molecule(uff.make_chain(), chain)
        env = dict(os.environ, ZEPHRIN_BENCH_CHAIN=chain)
        exe = cfg.build / "bench/uff/uff_bench"
        ours, peer_s = math.inf, math.inf
        for _ in range(cfg.rounds):  # alternating, so a burst of load on the machine hits both sides
            out, mb = run_timed([exe, "--benchmark_filter=BM_Chain/threads:1/", "--benchmark_format=json",
                                 f"--benchmark_min_time={0.1 if cfg.quick else 0.5}", "--benchmark_repetitions=3",
                                 "--benchmark_report_aggregates_only=true"], env=env)
            med = [b for b in json.loads(out)["benchmarks"] if b.get("aggregate_name") == "median"][0]
            ours = min(ours, med["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[med["time_unit"]])
            res, pmb = peer("uff_rdkit")
            peer_s = min(peer_s, res["seconds"])
    res["seconds"] = peer_s
    table.add("UFF forces + energy", "C40H82, 122 atoms", 1, ours, "RDKit UFF CalcGrad", res["seconds"], mb, pmb,
              "ours: 6 Å switched cutoff, 1-4 scaling; RDKit: all pairs; RDKit called from Python")
    bench_uff_cells(cfg, table, uff)


def bench_uff_cells(cfg, table, uff):
    """Relaxation steps on ethanol cells built by hlcy-build: per step at 1 thread against one RDKit
    energy + gradient of the same atoms, and the speed-up of 8 threads over 1."""
    molecules = [333, 1000] if cfg.quick else [333, 1000, 3333]
    driver = cfg.build / "bench/builder/hlcy_build_driver"
    exe = cfg.build / "bench/uff/uff_bench"
    with tempfile.TemporaryDirectory() as tmp:
        paths, atoms = [], []
        for m in molecules:
            path = os.path.join(tmp, f"ethanol{m}.txt")
            atoms.append(uff.cell_from_mol2(uff.build_cell(driver, tmp, m), path))
            paths.append(path)
        env = dict(os.environ, ZEPHRIN_BENCH_CELLS=",".join(paths))
        ours, builds, mbs = {}, {}, {}
        peer_best, pmbs = {}, {}
        for _ in range(cfg.rounds):  # alternating, so a burst of load on the machine hits both sides
            # Five repetitions a round, each its own sample: a relaxation of the big cell at 8
            # threads is one iteration of 0.1 s, and one burst of load on a shared host spoiled it.
            out, mb = run_timed([exe, "--benchmark_filter=BM_CellRelax|BM_CellEval/cell:[0-9]+/list:1",
                                 "--benchmark_format=json", "--benchmark_min_time=0.1",
                                 f"--benchmark_repetitions={1 if cfg.quick else 5}"], env=env)
            for b in json.loads(out)["benchmarks"]:
                if b.get("run_type") == "aggregate":
                    continue  # the samples' mean, median and spread: only the samples count
                if b["run_name"].startswith("BM_CellEval"):  # a step between list builds
                    key = (int(b["atoms"]), "kept")
                    t = b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
                    ours[key] = min(ours.get(key, math.inf), t)
                    continue
                key = (int(b["atoms"]), int(b["threads"]))
                step = b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]] / b["steps"]
                ours[key] = min(ours.get(key, math.inf), step)
                builds[key[0]] = (int(b["builds"]), int(b["steps"]))
                mbs[key[0]] = mb
            for n, path in zip(atoms, paths):
                if n != atoms[min(1, len(atoms) - 1)]:
                    continue  # RDKit beside the 9,000-atom cell only
                res, pmb = peer("uff_cell_rdkit", path)
                for k, v in res.items():
                    peer_best[(n, k)] = min(peer_best.get((n, k), math.inf), v)
                pmbs[n] = pmb
    for n in atoms:
        built, steps = builds[n]
        note = (f"ours: mean of the first {steps} FIRE steps from the built cell, pair list built {built} times; "
                "RDKit without a cell, called from Python")
        if (n, "default") in peer_best:
            table.add("UFF relaxation step", f"{n} atoms (ethanol)", 1, ours[(n, 1)], "RDKit UFF energy+gradient",
                      peer_best[(n, "default")], mbs[n], pmbs[n],
                      note + "; RDKit's default leaves out all pairs between molecules")
            table.add("UFF relaxation step", f"{n} atoms (ethanol)", 1, ours[(n, 1)],
                      "RDKit UFF e+g, inter-molecular", peer_best[(n, "interfrag")], mbs[n], pmbs[n],
                      note + "; RDKit with pairs between molecules, vdwThresh 1.5 (C–C 5.8 Å)")
            for label, peer_key in (("RDKit UFF energy+gradient", "default"),
                                    ("RDKit UFF e+g, inter-molecular", "interfrag")):
                table.add("UFF step, pair list kept", f"{n} atoms (ethanol)", 1, ours[(n, "kept")], label,
                          peer_best[(n, peer_key)], mbs[n], pmbs[n],
                          "ours: one evaluation between list builds (the later steps of a relaxation); "
                          "RDKit as in the rows above")
        for threads in sorted({8, cfg.threads}):  # one row each, also when the run's count is 8
            if (n, threads) in ours and threads != 1:
                table.add("UFF relaxation step", f"{n} atoms (ethanol)", threads, ours[(n, threads)],
                          "ours at 1 thread", ours[(n, 1)], mbs[n], mbs[n], "ratio = speed-up over 1 thread")


def bench_smiles(cfg, table):
    mod = load("smiles", "compare_rdkit")
    molecules = mod.select_molecules()
    if cfg.quick:
        molecules = molecules[::2]
    repeats = 3 if cfg.quick else 5
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "mols.smi")
        pathlib.Path(path).write_text("\n".join(molecules) + "\n")
        best_ours, best_peer = None, None
        for _ in range(cfg.rounds):  # alternating, so a burst of load on the machine hits both sides
            out, mb = run_timed([cfg.build / "bench/smiles/smiles_bench", repeats],
                                stdin_text="\n".join(molecules) + "\n")
            ours = [json.loads(l) for l in out.splitlines() if l.startswith("{")]
            if best_ours is None or sum(o["seconds"] for o in ours) < sum(o["seconds"] for o in best_ours):
                best_ours = ours
            res, pmb = peer("smiles_rdkit", path, repeats)
            if best_peer is None or res["seconds"] < best_peer["seconds"]:
                best_peer = res
    ours, res = best_ours, best_peer
    total = sum(o["seconds"] for o in ours)
    per_ratio = statistics.median(p / o["seconds"] for p, o in zip(res["per"], ours))
    stages = [sum(o["stages"][k] for o in ours) for k in range(4)]
    table.add("SMILES to 3-D + charges", f"{len(molecules)} molecules", 1, total, "RDKit ETKDGv3+UFF+Gasteiger",
              res["seconds"], mb, pmb,
              f"sum of per-molecule medians; median per-molecule ratio {per_ratio:.2f}; "
              f"{100 * stages[2] / max(sum(stages), 1e-12):.0f}% of ours in UFF pre-relaxation; "
              "our pre-relaxation stops at the first converged window (mean Fmax < 0.1, or < 0.2 with mean "
              "FRMS < 0.05 kcal/mol/Å) or after 500 FIRE steps, most molecules at the step limit, while RDKit's "
              "UFFOptimizeMolecule runs BFGS to its own convergence (up to 200 iterations)")


def log_step_seconds(log):
    """The relaxation log's average time per step ("Avg: 4.821ms / step"), in seconds."""
    m = re.findall(r"Avg: ([\d.]+)(ns|µs|ms|s) / step", log)
    if not m:
        raise RuntimeError("no relaxation summary in the growth driver's log")
    value, unit = m[-1]
    return float(value) * {"ns": 1e-9, "µs": 1e-6, "ms": 1e-3, "s": 1.0}[unit]


def bench_growth(cfg, table):
    """How one long molecule's time grows: measured against ten times the time at a tenth of the
    size (what linear growth would give), so a ratio of 1.0 is linear and 0.83 is 12x for 10x."""
    exe = cfg.build / "bench/smiles/growth_bench"

    def run(*args):
        out, mb, err = run_timed([exe, *args], with_stderr=True)
        res = json.loads([l for l in out.splitlines() if l.startswith("{")][-1])
        res["step_s"] = log_step_seconds(err)
        res["mb"] = mb
        return res

    def seconds(res, keys):
        return sum(res[k] for k in keys)

    degrees = (250, 2500) if cfg.quick else (1000, 10000)
    small, big = run("chain", degrees[0]), run("chain", degrees[1])
    keys = ("layout_s", "pre_relax_s", "charges_s")
    table.add("polymer chain growth", f"degree {degrees[0]:,} -> {degrees[1]:,}", "auto", seconds(big, keys),
              f"linear growth from degree {degrees[0]:,}", 10 * seconds(small, keys), big["mb"], None,
              f"polyethylene from *CC*, {small['atoms']:,} -> {big['atoms']:,} atoms: layout, pre-relaxation "
              f"(automatic threads), charges; degree {degrees[0]:,} took {fmt_s(seconds(small, keys))}; "
              "target ratio >= 0.83 (12x)")

    carbons = (1000, 10000) if cfg.quick else (10000, 100000)
    small, big = run("smiles", carbons[0]), run("smiles", carbons[1])
    keys = ("start_s", "embed_s", "pre_relax_s", "charges_s")
    table.add("SMILES chain growth", f"C x {carbons[0]:,} -> {carbons[1]:,}", "auto", seconds(big, keys),
              f"linear growth from C x {carbons[0]:,}", 10 * seconds(small, keys), big["mb"], None,
              f"parse_smiles + charges, {big['atoms']:,} atoms: embedding {fmt_s(big['embed_s'])}, "
              f"pre-relaxation {fmt_s(big['pre_relax_s'])}; C x {carbons[0]:,} took "
              f"{fmt_s(seconds(small, keys))}; target ratio >= 0.91 (11x)")

    cell = run("cell", big["atoms"])
    ours = big["step_s"] / big["atoms"]
    other = cell["step_s"] / cell["atoms"]
    table.add("pre-relaxation step per atom", f"{big['atoms']:,} atoms", "auto", ours,
              "UFF step on a built cell", other, big["mb"], cell["mb"],
              f"not a peer: our engine's own step on a propane cell of {cell['atoms']:,} atoms at 0.5 g/cm³ "
              "(both automatic threads: 4 workers); per atom; target ratio >= 0.67 (1.5x)")


def bench_engines(cfg, table):
    out = subprocess.run([sys.executable, HERE / "engines/run.py", cfg.build / "bench/engines/bench_engines"],
                         capture_output=True, text=True, check=True).stdout
    rows = [l.split() for l in out.splitlines() if re.match(r"^\S+\s+\d+\s+[\d.]+\s+[\d.]+\s+[\d.]+\s+[\d.]+", l)]
    if not rows:
        raise RuntimeError("engines/run.py printed no molecule rows")
    embed, etkdg = sum(float(r[2]) for r in rows) * 1e-3, sum(float(r[3]) for r in rows) * 1e-3
    charge, gast = sum(float(r[5]) for r in rows) * 1e-6, sum(float(r[6]) for r in rows) * 1e-6
    table.add("embedding (ostrel)", f"{len(rows)} molecules", 1, embed, "RDKit EmbedMolecule ETKDGv3", etkdg,
              None, None, "sums of per-molecule medians, both in one process (memory not separable)")
    table.add("Gasteiger charges (quelm)", f"{len(rows)} molecules", 1, charge, "RDKit ComputeGasteigerCharges",
              gast, None, None, "6 iterations both; RDKit called from Python")


def bench_builder(cfg, table):
    builder = load("builder", "run_bench")
    n = 3000 if cfg.quick else 30000
    work = cfg.build / "builder-run"
    work.mkdir(parents=True, exist_ok=True)
    builder.write_inputs(str(work), n, 1.0, 2.0)
    driver = (cfg.build / "bench/builder/hlcy_build_driver").resolve()
    runs = sorted(builder.timed([str(driver), "-r", "recipe.yaml", "-o", "hlcy_out.mol2", "-t", "1"], str(work))
                  for _ in range(REPEATS))
    t, mb, _ = runs[0]
    pt, pmb, pout = builder.timed(["packmol"], str(work), stdin=str(work / "packmol.inp"))
    table.add("box of water (hlcy-build)", f"{n} H2O", 1, t, "PACKMOL tolerance 2 Å", pt, mb, pmb,
              "PACKMOL optimises a 2 Å overlap criterion, we place on a shuffled lattice; both write their file"
              + ("" if "Success!" in pout else "; PACKMOL did not report success"))


def write_coords(path, pos, cell):
    import numpy as np
    with open(path, "w") as f:
        f.write(f"{len(pos)}\n")
        f.write(" ".join(repr(float(x)) for x in cell.ravel()) + "\n")
        np.savetxt(f, pos, fmt="%.17g")


def bench_geometry(cfg, table):
    geo = load("geometry", "run_bench")
    exe = cfg.build / "bench/geometry/bench_geometry"
    work = cfg.build / "geometry-run"
    work.mkdir(parents=True, exist_ok=True)
    cases = [("dist", 2000 if cfg.quick else 5000, "get_all_distances", "ASE get_distances", "no minimum image"),
             ("dist_mic", 1000 if cfg.quick else 5000, "get_all_distances mic", "ASE get_distances pbc",
              "ASE: blocks of 100 rows (one call runs out of memory)"),
             ("nlist", 20000 if cfg.quick else 50000, "neighbour list 3 Å", "ASE neighbor_list", "")]
    # Larger lists against freud alone (ASE needs minutes and gigabytes at a million atoms); the
    # largest row notes the growth from 100,000 atoms on one thread, ours and freud's.
    growth_from = 100000
    cases += [("nlist", n, "neighbour list 3 Å", None, "") for n in ([growth_from] if cfg.quick else
                                                                     [growth_from, 1000000])]
    one_thread = {}  # atoms -> (our time, freud's time) on one thread
    for what, n, task, peer_name, note in cases:
        pos, cell = geo.cube(n)
        coords = work / f"c{n}.txt"
        write_coords(coords, pos, cell)
        ours = {}
        for threads in cfg.thread_counts:
            env = dict(os.environ, HLCY_NUM_THREADS=str(threads))
            out, mb = run_timed([exe, coords, what, REPEATS, "3.0"], env=env)
            f = out.split()
            ours[threads] = (float(f[3]), float(f[5]), mb)

        def agreement(res, threads):
            check = ours[threads][1]
            return ("results agree" if abs(check - res["checksum"]) <= 1e-6 * max(1.0, abs(check))
                    else f"CHECKSUMS DIFFER {check} vs {res['checksum']}")

        def freud_agreement(res, threads):
            extra = res["checksum"] - int(ours[threads][1])
            if extra == 0:
                return "same pair count"
            # float32 coordinates move pairs a few µÅ from the cutoff to the other side of it
            return f"pair counts differ by {extra:+d} of {int(ours[threads][1])} (float32 rounding at the cutoff)"

        if what == "nlist":
            # freud first: the tree a user who cares about speed picks, at the same thread count.
            for threads in cfg.thread_counts:
                res, pmb = peer("freud_nlist", coords, "3.0", threads)
                growth = ""
                if threads == 1:
                    one_thread[n] = (ours[1][0], res["seconds"])
                    if n > growth_from and growth_from in one_thread:
                        base = one_thread[growth_from]
                        growth = (f"; growth from {growth_from} atoms ({n // growth_from}x the atoms): ours "
                                  f"{ours[1][0] / base[0]:.1f}x, freud {res['seconds'] / base[1]:.1f}x")
                table.add(task, f"{n} atoms", threads, ours[threads][0], "freud AABBQuery", res["seconds"],
                          ours[threads][2], pmb,
                          "freud float32, tree build + query + NeighborList, threads set to match; pairs "
                          "counted once; " + freud_agreement(res, threads) + growth)
            if peer_name is None:
                continue
            res, pmb = peer("ase_nlist", coords, "3.0")
        else:
            res, pmb = peer("ase_distances", coords, "1" if what == "dist_mic" else "0")
        for threads in cfg.thread_counts:
            table.add(task, f"{n} atoms", threads, ours[threads][0], peer_name, res["seconds"], ours[threads][2], pmb,
                      "; ".join(x for x in (note, "ASE on one thread", agreement(res, threads)) if x))


def bench_readers(cfg, table):
    # The reader parses frames as tasks on the pool, and splits one big frame's lines across it:
    # rows at 1 and 8 workers against MDAnalysis (serial) on the same cached file; the full run
    # adds a 1 GB dump of 100,000 atoms and one frame of 3 M atoms.
    sizes = [(10000, 20), (1000000, 1)] if cfg.quick else [(10000, 200), (100000, 200), (3000000, 1)]
    for atoms, frames in sizes:
        dump = cfg.build / f"bench_readers_{atoms}x{frames}.dump"
        if not dump.exists():
            subprocess.run([sys.executable, str(HERE / "readers/make_dump.py"), str(dump), str(atoms), str(frames)],
                           check=True)
        subprocess.run(["cat", dump], stdout=subprocess.DEVNULL, check=True)  # the same cached file for both
        res, pmb = peer("dump_mdanalysis", dump)
        size_mb = dump.stat().st_size / 2**20
        for threads in (1, 8):
            env = dict(os.environ, HLCY_NUM_THREADS=str(threads))
            best = None
            for _ in range(REPEATS):
                out, mb = run_timed([cfg.build / "bench/readers/bench_readers", "stream", dump], env=env)
                f = out.split()
                t, rate, mem_ratio = float(f[1]), float(f[5]), float(f[15])
                if best is None or t < best[0]:
                    best = (t, mb, rate, mem_ratio)
            table.add("LAMMPS dump into arrays", f"{atoms}x{frames} ({size_mb:.0f} MB)", threads, best[0],
                      "MDAnalysis LAMMPSDUMP", res["seconds"], best[1], pmb,
                      f"{best[2]:.0f} MB/s; peak memory added {best[3]:.2f}x the position array; "
                      "MDAnalysis serial, keeps float32 frames, we parse float64")


def make_rdf_data(path, n, frames):
    import numpy as np
    import make_data
    rng = np.random.default_rng(2026)
    edge = (n / 0.1) ** (1.0 / 3.0)  # 0.1 atoms / Å³, a liquid's number density
    pos = rng.uniform(0.0, edge, size=(frames, n, 3))
    cells = np.tile(np.diag([edge] * 3), (frames, 1, 1))
    make_data.write(path, pos, cells, np.arange(0, n // 2), np.arange(n // 2, n))


def make_msd_data(path, n, frames):
    import numpy as np
    import make_data
    rng = np.random.default_rng(2026)
    steps = rng.normal(0.0, 0.3, size=(frames, n, 3))
    steps[0] = rng.uniform(50.0, 150.0, size=(n, 3))
    pos = np.cumsum(steps, axis=0)
    cells = np.tile(np.diag([200.0] * 3), (frames, 1, 1))
    make_data.write(path, pos, cells, np.arange(n), [])


def msd_input(work, atoms, frames):
    """The random walk of make_msd_data for this size, written once into the work folder."""
    data = work / f"msd_{atoms}x{frames}.bin"
    if not data.exists():
        make_msd_data(str(data), atoms, frames)
    return data


def bench_rdf(cfg, table):
    exe = cfg.build / "bench/analysis/analysis_bench"
    work = cfg.build / "analysis-run"
    work.mkdir(parents=True, exist_ok=True)
    frames = 5 if cfg.quick else 20
    sizes = [2000, 5000, 10000] if cfg.quick else [2500, 5000, 10000, 20000]
    mda_limit = 10000  # InterRDF's time grows fast; larger sizes would take minutes
    for n in sizes:
        data = work / f"rdf_{n}x{frames}.bin"
        if not data.exists():
            make_rdf_data(str(data), n, frames)
        curve = work / f"rdf_{n}.dat"
        ours = {}
        for threads in cfg.thread_counts:
            out, mb = run_timed([exe, "rdf", data, threads, REPEATS, curve])
            ours[threads] = (float(out.split()[2]), mb)
        size = f"{n} atoms x {frames} fr"
        for threads in cfg.thread_counts:
            res, pmb = peer("rdf_freud", data, threads, curve)
            table.add("RDF", size, threads, ours[threads][0], "freud RDF", res["seconds"], ours[threads][1], pmb,
                      f"groups {n // 2}+{n // 2}, r_max 10, 200 bins; freud float32, max abs Δg {res['diff']:.1g}")
        if n <= mda_limit:
            res, pmb = peer("rdf_mdanalysis", data, curve)
            table.add("RDF", size, 1, ours[1][0], "MDAnalysis InterRDF", res["seconds"], ours[1][1], pmb,
                      f"InterRDF is serial; max abs Δg {res['diff']:.1g}")


def make_rdf_cell_data(path, n, frames, tilted):
    """n uniform atoms at 0.1 Å⁻³ in a LAMMPS-style prism (tilts 0.3, -0.2, 0.25 of the edges) or a
    box of edges in the ratio 1 : 1.1 : 1/1.1, groups of the two halves."""
    import numpy as np
    import make_data
    rng = np.random.default_rng(2027)
    edge = (n / 0.1) ** (1.0 / 3.0)
    if tilted:
        h = np.array([[edge, 0, 0], [0.3 * edge, edge, 0], [-0.2 * edge, 0.25 * edge, edge]])
    else:
        h = np.diag([edge, 1.1 * edge, edge / 1.1])
    frac = rng.uniform(0.0, 1.0, size=(frames, n, 3))
    pos = frac @ h
    cells = np.tile(h, (frames, 1, 1))
    make_data.write(path, pos, cells, np.arange(0, n // 2), np.arange(n // 2, n))


def bench_rdf_cells(cfg, table):
    """RDF in a tilted and an orthorhombic cell, r_max 8, 2 frames, against freud at the same
    thread count: the rows where a frame must be split across the workers."""
    exe = cfg.build / "bench/analysis/analysis_bench"
    work = cfg.build / "analysis-run"
    work.mkdir(parents=True, exist_ok=True)
    frames = 2
    many = max(8, cfg.threads)
    cases = [("triclinic", True, 20000, [1, 4, many]), ("triclinic", True, 100000, [1, 4, many]),
             ("orthorhombic", False, 100000, [1, many])]
    if cfg.quick:
        cases = [("triclinic", True, 20000, [1, many]), ("orthorhombic", False, 20000, [1, many])]
    for shape, tilted, n, thread_counts in cases:
        data = work / f"rdf_{shape}_{n}x{frames}.bin"
        if not data.exists():
            make_rdf_cell_data(str(data), n, frames, tilted)
        curve = work / f"rdf_{shape}_{n}.dat"
        size = f"{n} atoms x {frames} fr"
        for threads in thread_counts:
            out, mb = run_timed([exe, "rdf8", data, threads, REPEATS, curve])
            ours = float(out.split()[2])
            res, pmb = peer("rdf_freud_cell", data, threads, curve)
            table.add(f"RDF {shape} cell", size, threads, ours, "freud RDF", res["seconds"], mb, pmb,
                      f"groups {n // 2}+{n // 2}, r_max 8, 160 bins; freud float32, max abs Δg {res['diff']:.1g}")


def bench_msd(cfg, table):
    exe = cfg.build / "bench/analysis/analysis_bench"
    work = cfg.build / "analysis-run"
    work.mkdir(parents=True, exist_ok=True)
    atoms = 500 if cfg.quick else 1000
    lengths = [250, 500, 1000] if cfg.quick else [250, 500, 1000, 2000]
    direct_limit = 250 if cfg.quick else 500  # the peer's direct sum grows as frames squared
    for frames in lengths:
        data = msd_input(work, atoms, frames)
        curve = work / f"msd_{frames}.dat"
        ours = run_msd_ours(exe, data, curve, cfg.thread_counts)
        size = f"{atoms} atoms x {frames} fr"
        res, pmb = peer("msd_mdanalysis", data, "1", curve)
        for threads in cfg.thread_counts:
            table.add("MSD, every lag", size, threads, ours[threads][0], "MDAnalysis EinsteinMSD fft", res["seconds"],
                      ours[threads][1], pmb,
                      f"peer: FFT (tidynamics), serial; ours: {MSD_METHOD[ours[threads][2]]}; "
                      f"max rel. diff {res['diff']:.1g}")
        if frames <= direct_limit:
            res, pmb = peer("msd_mdanalysis", data, "0", curve)
            table.add("MSD, every lag", size, 1, ours[1][0], "MDAnalysis EinsteinMSD direct", res["seconds"],
                      ours[1][1], pmb, f"peer: direct sum, serial; ours: {MSD_METHOD[ours[1][2]]}; "
                      f"max rel. diff {res['diff']:.1g}")


# How our MSD summed the lags, as analysis_bench reports it.
MSD_METHOD = {"fft": "FFT form, O(F log F)", "direct": "direct sum, O(F·M)"}


def run_msd_ours(exe, data, curve, thread_counts):
    """{threads: (seconds, peak MiB, method)} of our MSD over every lag, the curve written once."""
    ours = {}
    for threads in thread_counts:
        out, mb = run_timed([exe, "msd", data, threads, REPEATS, curve])
        fields = out.split()
        ours[threads] = (float(fields[2]), mb, fields[3])
    return ours


def bench_msd_long(cfg, table):
    """Long trajectories against tidynamics (the FFT method MDAnalysis calls), the same files, the
    peer serial: the two target sizes, then one atom count over growing lengths, where the time
    of the FFT form grows as F log F."""
    exe = cfg.build / "bench/analysis/analysis_bench"
    work = cfg.build / "analysis-run"
    work.mkdir(parents=True, exist_ok=True)
    if cfg.quick:
        cases = [(500, 4000, True), (4000, 500, True), (100, 2000, False), (100, 10000, False), (100, 50000, False)]
    else:
        cases = [(1000, 10000, True), (10000, 1000, True), (200, 2000, False), (200, 10000, False),
                 (200, 50000, False)]
    for atoms, frames, with_mda in cases:
        data = msd_input(work, atoms, frames)
        curve = work / f"msd_{atoms}x{frames}.dat"
        ours = run_msd_ours(exe, data, curve, cfg.thread_counts)
        size = f"{atoms} atoms x {frames} fr"
        res, pmb = peer("msd_tidynamics", data, curve)
        for threads in cfg.thread_counts:
            table.add("MSD, long", size, threads, ours[threads][0], "tidynamics msd", res["seconds"], ours[threads][1],
                      pmb, f"peer serial (NumPy FFT), per atom; ours: {MSD_METHOD[ours[threads][2]]}; "
                      f"max rel. diff {res['diff']:.1g}")
        if with_mda:
            res, pmb = peer("msd_mdanalysis", data, "1", curve)
            table.add("MSD, long", size, 1, ours[1][0], "MDAnalysis EinsteinMSD fft", res["seconds"], ours[1][1], pmb,
                      f"peer: tidynamics inside, float32 frames, serial; max rel. diff {res['diff']:.1g}")


def bench_python(cfg, table):
    for label, py in (("CPython", ROOT / ".venv/bin/python"), ("PyPy", ROOT / ".venv-pypy/bin/python")):
        if not py.exists():
            table.add(f"calling overhead ({label})", "10 atoms", 1, None, "ASE", None, None, None,
                      f"{py} missing: run make all")
            continue
        out, mb = run_timed([py, HERE / "python/bench_python.py", "--frames", 10 if cfg.quick else 100,
                             "--atoms", 2000 if cfg.quick else 10000])
        m = re.search(r"hlcy ([\d.]+) us/call, ASE get_masses\(\)\.sum\(\) ([\d.]+) us/call", out)
        conv = re.search(r"whole call ([\d.]+) s, input conversion ([\d.]+) s = ([\d.]+) %", out)
        # The process also builds the compute_rdf frames, so its peak memory says nothing of the call.
        table.add(f"get_total_mass call ({label})", "10 atoms", 1, float(m.group(1)) * 1e-6,
                  "ASE get_masses().sum()", float(m.group(2)) * 1e-6, None, None,
                  f"per call; compute_rdf on ASE frames: input conversion {conv.group(3)}% of the call"
                  if conv else "per call")


def bench_frames(cfg, table):
    """compute_rdf / compute_msd from Python on a list of ase.Atoms, against freud's RDF and
    tidynamics' MSD from Python on the same frames: each side's time includes reading the frames."""
    import numpy as np
    py = ROOT / ".venv/bin/python"
    runner = HERE / "python/bench_frames.py"

    def side(what, name, threads, atoms, frames, memory=False):
        env = dict(os.environ, HLCY_NUM_THREADS=str(threads))
        out, mb = run_timed([py, runner, what, name, threads, "--atoms", atoms, "--frames", frames,
                             "--repeats", REPEATS] + (["--memory"] if memory else []), env=env)
        res = json.loads([l for l in out.splitlines() if l.startswith("{")][-1])
        if memory:
            return res["seconds"], np.array(res["curve"]), mb, res["added_bytes"] / res["positions_bytes"]
        return res["seconds"], np.array(res["curve"]), mb

    atoms, frames = (5000, 5) if cfg.quick else (10000, 20)
    size = f"{atoms} atoms x {frames} fr"
    for threads in cfg.thread_counts:
        t, g, mb = side("rdf", "hlcy", threads, atoms, frames)
        pt, pg, pmb = side("rdf", "freud", threads, atoms, frames)
        table.add("compute_rdf on ASE frames", size, threads, t, "freud RDF from Python", pt, mb, pmb,
                  f"list of ase.Atoms, both sides read it; groups {atoms // 2}+{atoms // 2}, r_max 10, 200 bins; "
                  f"freud threads set to match; max abs Δg {np.max(np.abs(g - pg)):.1g}")
    atoms, frames = (500, 500) if cfg.quick else (1000, 1000)
    size = f"{atoms} atoms x {frames} fr"
    pt, pm, pmb = side("msd", "tidynamics", 1, atoms, frames)
    for threads in cfg.thread_counts:
        t, m, mb, added = side("msd", "hlcy", threads, atoms, frames, memory=True)
        diff = np.max(np.abs(m - pm) / np.maximum(1.0, pm))
        table.add("compute_msd on ASE frames", size, threads, t, "tidynamics.msd from Python", pt, mb, pmb,
                  "list of ase.Atoms, both sides read it; every lag; tidynamics: FFT per atom, serial; "
                  f"max rel. diff {diff:.1g}; peak memory our calls added {added:.2f}x the position array")


def bench_conv(cfg, table):
    runner = HERE / "conv" / "bench_conv.py"
    py = ROOT / ".venv/bin/python"
    if not runner.exists():
        table.add("format conversions", "-", 1, None, "-", None, None, None,
                  "pending: bench/conv/ has not landed yet")
        return
    atoms = 1000 if cfg.quick else 5000
    # At least two calls of to_openff (it takes half the repeats): its first call warms OpenFF up.
    out, mb = run_timed([py, runner, "--atoms", atoms, "--repeats", 3 if cfg.quick else 5])
    # One call split in two: our side (C++ and the conversion text) against the package's own
    # work inside the same call, so the peer's time is that share, and both share one process.
    box = re.search(r"box: (\d+) atoms", out)
    size = f"{box.group(1) if box else atoms} atoms"
    for call, peer_name in (("System.to_rdkit()", "RDKit's share of the call"),
                            ("System.to_openff()", "OpenFF Toolkit's share of the call")):
        block = out[out.index(call + ":"):] if call + ":" in out else ""
        total = re.search(r"([\d.]+) ms per call", block)
        ratio = re.search(r"ours / package\s+([\d.]+)", block)
        if not total or not ratio:
            raise RuntimeError(f"bench_conv.py printed no figures for {call}")
        whole = float(total.group(1)) * 1e-3
        r = float(ratio.group(1))
        ours = whole * r / (1.0 + r)
        table.add(call, size, 1, ours, peer_name, whole - ours, mb, None,
                  "split into our conversion and the package's work as bench/conv/README.md says; "
                  "memory: the whole process", kind="split")


TASKS = [("uff", bench_uff), ("smiles", bench_smiles), ("growth", bench_growth), ("engines", bench_engines),
         ("builder", bench_builder), ("geometry", bench_geometry), ("readers", bench_readers), ("rdf", bench_rdf),
         ("rdf_cells", bench_rdf_cells), ("msd", bench_msd), ("msd_long", bench_msd_long),
         ("python", bench_python), ("frames", bench_frames), ("conv", bench_conv)]


# --------------------------------------------------------------------------------------------
# Output


def fmt_s(t):
    if t is None:
        return "-"
    if t >= 1.0:
        return f"{t:.2f} s"
    if t >= 1e-3:
        return f"{t * 1e3:.1f} ms"
    return f"{t * 1e6:.2f} µs"


def fmt_mb(mb):
    return "-" if mb is None or mb != mb else f"{mb:.0f}"


def ratio_of(row):
    if row["ours"] is None or row["peer_s"] is None:
        return None
    return row["peer_s"] / row["ours"]


def format_row(row):
    r = ratio_of(row)
    return (f"{row['task']:<28} {row['size']:<24} {row['threads']:>2} {fmt_s(row['ours']):>10} "
            f"{row['peer']:<30} {fmt_s(row['peer_s']):>10} {'-' if r is None else f'{r:.2f}':>8} "
            f"{fmt_mb(row['ours_mb']):>6} {fmt_mb(row['peer_mb']):>6}  {row['note']}")


def markdown(rows):
    """The peer table, then the calls split into our share and a package's (not peer comparisons)."""
    lines = ["| task | size | threads | ours | peer | peer's time | ratio (peer/ours) | our peak MiB | "
             "peer peak MiB | note |", "|---|---|--:|--:|---|--:|--:|--:|--:|---|"]
    for row in rows:
        if row.get("kind", "peer") != "peer":
            continue
        r = ratio_of(row)
        lines.append(f"| {row['task']} | {row['size']} | {row['threads']} | {fmt_s(row['ours'])} | {row['peer']} | "
                     f"{fmt_s(row['peer_s'])} | {'-' if r is None else f'{r:.2f}'} | {fmt_mb(row['ours_mb'])} | "
                     f"{fmt_mb(row['peer_mb'])} | {row['note']} |")
    split = [row for row in rows if row.get("kind") == "split"]
    if split:
        lines += ["", "| call | size | threads | whole call | our share | package | package's share | "
                  "package / ours | peak MiB | note |", "|---|---|--:|--:|--:|---|--:|--:|--:|---|"]
        for row in split:
            r = ratio_of(row)
            whole = None if row["ours"] is None or row["peer_s"] is None else row["ours"] + row["peer_s"]
            package = row["peer"].split("'s share")[0]
            lines.append(f"| {row['task']} | {row['size']} | {row['threads']} | {fmt_s(whole)} | {fmt_s(row['ours'])} | "
                         f"{package} | {fmt_s(row['peer_s'])} | {'-' if r is None else f'{r:.2f}'} | "
                         f"{fmt_mb(row['ours_mb'])} | {row['note']} |")
    return "\n".join(lines)


def plot(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def series(task, peer_name, threads, ours):
        pts = []
        for row in rows:
            if row["task"] == task and row["peer"] == peer_name and row["threads"] == threads:
                x = int(row["size"].split()[0] if task == "RDF" else row["size"].split()[3])
                pts.append((x, row["ours"] if ours else row["peer_s"]))
        pts = sorted(set(pts))
        return [p[0] for p in pts], [p[1] for p in pts]

    fig, (a1, a2) = plt.subplots(1, 2, figsize=(11, 4.5))
    threads = sorted({r["threads"] for r in rows if r["task"] == "RDF"})
    for t in threads:
        a1.plot(*series("RDF", "freud RDF", t, True), "o-", label=f"hlcy, {t} thread{'s' if t > 1 else ''}")
        a1.plot(*series("RDF", "freud RDF", t, False), "s--", label=f"freud, {t} thread{'s' if t > 1 else ''}")
    a1.plot(*series("RDF", "MDAnalysis InterRDF", 1, False), "^:", label="MDAnalysis InterRDF, 1 thread")
    for t in threads:
        a2.plot(*series("MSD, every lag", "MDAnalysis EinsteinMSD fft", t, True), "o-",
                label=f"hlcy, {t} thread{'s' if t > 1 else ''}")
    a2.plot(*series("MSD, every lag", "MDAnalysis EinsteinMSD fft", 1, False), "s--",
            label="MDAnalysis EinsteinMSD fft=True")
    a2.plot(*series("MSD, every lag", "MDAnalysis EinsteinMSD direct", 1, False), "^:",
            label="MDAnalysis EinsteinMSD fft=False")
    rdf_frames = next((r["size"].split()[3] for r in rows if r["task"] == "RDF"), "?")
    msd_atoms = next((r["size"].split()[0] for r in rows if r["task"].startswith("MSD")), "?")
    a1.set(xscale="log", yscale="log", xlabel="atoms", ylabel="time (s)",
           title=f"RDF, {rdf_frames} frames, r_max 10 Å, 200 bins")
    a2.set(xscale="log", yscale="log", xlabel="frames", ylabel="time (s)", title=f"MSD, {msd_atoms} atoms, every lag")
    for a in (a1, a2):
        a.grid(True, which="both", alpha=0.3)
        a.legend(fontsize=8)
    fig.suptitle(f"{platform.node()}: {os.cpu_count()} CPUs (shared, loaded), {time.strftime('%Y-%m-%d', time.gmtime())}")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--peer":
        print(json.dumps(PEERS[sys.argv[2]](*sys.argv[3:])), flush=True)
        return
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=str(ROOT / "build/bench"))
    ap.add_argument("--threads", type=int, default=4, help="the parallel thread count (besides 1)")
    ap.add_argument("--quick", action="store_true", default=os.environ.get("BENCH_QUICK", "") not in ("", "0"))
    ap.add_argument("--rounds", type=int, default=None,
                    help="alternating rounds of ours and the peer for the short tasks (default 3, quick 1)")
    ap.add_argument("--only", default="", help="comma-separated tasks: " + ",".join(n for n, _ in TASKS))
    ap.add_argument("--plot", default=None, help="PNG of RDF and MSD time against size")
    ap.add_argument("--json", default=None, help="write the rows here")
    ap.add_argument("--markdown", default=None, help="write the table as Markdown here")
    ap.add_argument("--from-json", default=None, help="no measuring: the table and plot of a saved --json run")
    cfg = ap.parse_args()
    if cfg.from_json:
        rows = json.loads(pathlib.Path(cfg.from_json).read_text())["rows"]
        print(markdown(rows))
        if cfg.plot:
            plot(rows, cfg.plot)
        return
    cfg.build = pathlib.Path(cfg.build).resolve()
    cfg.thread_counts = sorted({1, cfg.threads})
    if cfg.rounds is None:
        cfg.rounds = 1 if cfg.quick else 3
    wanted = [n for n in cfg.only.split(",") if n] or [n for n, _ in TASKS]
    started = time.time()
    load = os.getloadavg()[0]
    print(f"# {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, nproc {os.cpu_count()}, "
          f"load average {load:.2f}, {'quick' if cfg.quick else 'full'} run, threads {cfg.thread_counts}")
    print("# ratio = peer's time / our time (above 1.0: we are faster); peak MiB = max RSS of each process")
    table = Table()
    failed = []
    for name, fn in TASKS:
        if name not in wanted:
            continue
        print(f"[{name}]", flush=True)
        try:
            fn(cfg, table)
        except Exception as e:  # one broken peer must not hide the other rows
            failed.append(name)
            print(f"  {name} failed: {e}", flush=True)
    print()
    print(f"{'task':<28} {'size':<24} {'th':>2} {'ours':>10} {'peer':<30} {'peer time':>10} {'ratio':>8} "
          f"{'oursMB':>6} {'peerMB':>6}  note")
    for row in table.rows:
        print(format_row(row))
    slower = [r for r in table.rows if r["kind"] == "peer" and ratio_of(r) is not None and ratio_of(r) < 1.0]
    print(f"\n# {len(table.rows)} rows in {time.time() - started:.0f} s; ratio below 1.0: {len(slower)}"
          + (f"; failed: {', '.join(failed)}" if failed else ""))
    meta = dict(date=time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), nproc=os.cpu_count(), load=load,
                quick=cfg.quick, threads=cfg.thread_counts)
    if cfg.json:
        pathlib.Path(cfg.json).write_text(json.dumps(dict(meta=meta, rows=table.rows), indent=1))
    if cfg.markdown:
        pathlib.Path(cfg.markdown).write_text(markdown(table.rows) + "\n")
    if cfg.plot:
        plot(table.rows, cfg.plot)
        print(f"# plot written to {cfg.plot}")
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()

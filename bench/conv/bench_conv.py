"""System.to_rdkit() and System.to_openff() of a built box of about 5,000 atoms: the time of each
call and the share spent in our conversion against the packages' own work.

Each call is split three ways:
  native  - our C++ side: copying the atoms into Python lists, unwrapping (to_rdkit), compiling
            and starting the conversion text; the call's time less the text's time;
  text    - the Python bytecode of our conversion text itself (its loops and attribute lookups);
  package - the calls the text makes into RDKit / the OpenFF Toolkit (and NumPy).
The text's time is measured by running the very text the module runs (read from
src/python/texts/) on the same inputs built in Python. Text and package are told
apart differently for the two packages: RDKit's calls are Boost.Python objects, which the profiler
does not see, so the RDKit text is also run against do-nothing stand-ins for RDKit, whose time is an
upper bound of the text's own share; the OpenFF Toolkit is Python, so one profiled run of the OpenFF
text gives the text frame's own time against everything it calls.

Run with the CPython environment: .venv/bin/python bench/conv/bench_conv.py [--forcefield]
"""
import argparse
import cProfile
import pathlib
import pstats
import time

import numpy as np

import hlcy

ROOT = pathlib.Path(__file__).resolve().parents[2]
TEXTS = ROOT / "src" / "python" / "texts"


def conversion_text(name):
    return (TEXTS / (name + ".py")).read_text()


def best_of(fn, repeats):
    best, result = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def run_text(code, inputs):
    import __main__

    local = dict(inputs)
    exec(code, vars(__main__), local)
    return local


def text_share(code, inputs, filename):
    """Fraction of a run of the text spent in the text's own bytecode (the rest is in callees)."""
    prof = cProfile.Profile()
    prof.enable()
    run_text(code, inputs)
    prof.disable()
    stats = pstats.Stats(prof).stats
    own = sum(v[2] for k, v in stats.items() if k[0] == filename)
    total = sum(v[2] for v in stats.values())
    return own / total


class _Nothing:
    """Stands in for every RDKit object and function the RDKit text uses; does nothing."""

    SINGLE = AROMATIC = DOUBLE = TRIPLE = 0
    SANITIZE_ALL, SANITIZE_PROPERTIES = 0xFFFFFFF, 2

    def __init__(self, *args, **kwargs):
        pass

    def AddAtom(self, atom):
        return 0

    def GetAtomWithIdx(self, idx):
        return self

    def _none(self, *args, **kwargs):
        return None

    SetFormalCharge = SetNoImplicit = SetNumExplicitHs = SetMonomerInfo = _none
    SetResidueName = SetResidueNumber = AddBond = SetAtomPosition = AddConformer = _none
    UpdatePropertyCache = _none


class _PeriodicTable:
    """Stands in for RDKit's periodic table: the symbols the text checks the elements against."""

    def GetElementSymbol(self, z):
        from ase.data import chemical_symbols
        return chemical_symbols[z]


def rdkit_text_alone(code, inputs, repeats):
    """The RDKit text's time against stand-ins that do nothing: its own bytecode and call costs."""
    import sys
    import types

    chem = types.SimpleNamespace(RWMol=_Nothing, Atom=_Nothing, AtomPDBResidueInfo=_Nothing,
                                 Conformer=_Nothing, BondType=_Nothing, SanitizeFlags=_Nothing,
                                 SanitizeMol=_Nothing, GetPeriodicTable=_PeriodicTable)
    fake = {"rdkit": types.SimpleNamespace(Chem=chem), "rdkit.Chem": chem,
            "rdkit.Geometry": types.SimpleNamespace(Point3D=_Nothing)}
    saved = {k: sys.modules.get(k) for k in fake}
    sys.modules.update(fake)
    try:
        return best_of(lambda: run_text(code, inputs), repeats)[0]
    finally:
        for k, v in saved.items():
            sys.modules[k] = v


def build_box(target_atoms):
    # ethanol (9 atoms) and water (3 atoms), about half the atoms each
    n_eth = target_atoms // 18
    n_wat = (target_atoms - 9 * n_eth) // 3
    b = hlcy.Builder(density=0.9)
    b.add_molecule_smiles("eth", n_eth, "CCO")
    b.add_molecule_smiles("wat", n_wat, "O")
    return b.build(), n_eth + n_wat


def report(name, total, text_time, share):
    native = total - text_time
    text_own = text_time * share
    package = text_time - text_own
    print(f"{name}: {total * 1e3:8.1f} ms per call")
    if native > 0:
        print(f"  native (ours, C++)       {native * 1e3:8.1f} ms  {native / total:6.1%}")
    else:
        native = 0.0
        print("  native (ours, C++)       below the run-to-run noise of the package's work")
    print(f"  conversion text (ours)   {text_own * 1e3:8.1f} ms  {text_own / total:6.1%}")
    print(f"  package calls            {package * 1e3:8.1f} ms  {package / total:6.1%}")
    print(f"  ours / package           {(native + text_own) / package:8.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--atoms", type=int, default=5000)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--forcefield", action="store_true", help="also time to_openff('openff-2.1.0.offxml')")
    args = ap.parse_args()

    import openff.toolkit  # noqa: F401  (imported once, outside the timings)
    from rdkit import Chem

    system, n_mol = build_box(args.atoms)
    print(f"box: {system.n_atoms} atoms, {n_mol} molecules, cell {system.cell[0][0]:.2f} Å")

    # ---- to_rdkit ----
    t_rdkit, mol = best_of(system.to_rdkit, args.repeats)
    assert mol.GetNumAtoms() == system.n_atoms
    info = [a.GetPDBResidueInfo() for a in mol.GetAtoms()]
    rd_inputs = {
        "atoms_data": [
            (a.GetSymbol(), float(a.GetFormalCharge()), r.GetResidueName(), r.GetResidueNumber())
            for a, r in zip(mol.GetAtoms(), info)
        ],
        "bonds_data": [(a, b, o) for a, b, o in system.get_bonds()],
        "pos": mol.GetConformer().GetPositions().tolist(),
    }
    rd_code = compile(conversion_text("to_rdkit"), "<bench to_rdkit>", "exec")
    t_rd_text, local = best_of(lambda: run_text(rd_code, rd_inputs), args.repeats)
    assert Chem.MolToSmiles(local["result_mol"]) == Chem.MolToSmiles(mol)
    rd_share = min(1.0, rdkit_text_alone(rd_code, rd_inputs, args.repeats) / t_rd_text)
    report("System.to_rdkit()", t_rdkit, t_rd_text, rd_share)

    # ---- to_openff ----
    repeats = max(1, (args.repeats + 1) // 2)
    t_off, top = best_of(system.to_openff, repeats)
    assert top.n_atoms == system.n_atoms and top.n_molecules == n_mol
    positions = system.get_positions()
    # the RDKit molecule of the positions as stored (to_openff does not unwrap)
    rd_inputs_stored = dict(rd_inputs, pos=positions.tolist())
    rd_mol = run_text(rd_code, rd_inputs_stored)["result_mol"]
    off_inputs = {
        "rd_mol": rd_mol,
        "pos_nm": (positions * 0.1).ravel().tolist(),
        "partial_charges": system.get_charges(),
        "is_system": True,
        "ff": None,
        "cell_nm": (np.array(system.cell) * 0.1).ravel().tolist(),
    }
    off_code = compile(conversion_text("to_openff"), "<bench to_openff>", "exec")
    t_off_text, local = best_of(lambda: run_text(off_code, off_inputs), repeats)
    assert local["result"].n_atoms == system.n_atoms
    off_share = text_share(off_code, off_inputs, "<bench to_openff>")
    # the to_rdkit step inside to_openff counts with its own split
    t_rd_stored, _ = best_of(lambda: run_text(rd_code, rd_inputs_stored), args.repeats)
    text_time = t_off_text + t_rd_stored
    share = (t_off_text * off_share + t_rd_stored * rd_share) / text_time
    report("System.to_openff()", t_off, text_time, share)
    print(f"  of which the OpenFF text {t_off_text * 1e3:8.1f} ms, the RDKit text {t_rd_stored * 1e3:8.1f} ms")

    if args.forcefield:
        t_ic, ic = best_of(lambda: system.to_openff("openff-2.1.0.offxml"), 1)
        print(f"System.to_openff('openff-2.1.0.offxml'): {t_ic:.2f} s ({type(ic).__name__})")


if __name__ == "__main__":
    main()

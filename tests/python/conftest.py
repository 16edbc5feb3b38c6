"""Helpers shared by the Python tests: the data folders, the installed commands, the peers that
may be missing, and small MOL2 systems written to temporary files."""
import os
import pathlib
import platform
import shutil
import sys

import pytest

import hlcy

ON_PYPY = platform.python_implementation() == "PyPy"

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
PEER = DATA / "peer"
BIN = pathlib.Path(sys.executable).parent


def script(name):
    """The path of an installed command: beside the interpreter, else on PATH; skips without it."""
    path = BIN / name
    if not path.exists():
        found = shutil.which(name)
        if found is None:
            pytest.skip(f"{name} is not installed in this environment")
        path = pathlib.Path(found)
    return str(path)


def obabel_or_skip():
    obabel = shutil.which("obabel")
    if obabel is None:
        pytest.skip("obabel is not installed")
    return obabel


@pytest.fixture(scope="module")
def Chem():
    """RDKit's Chem module, its warnings silenced; skips on PyPy, which RDKit does not support."""
    if ON_PYPY:
        pytest.skip("RDKit has no PyPy build")
    from rdkit import Chem, RDLogger

    RDLogger.DisableLog("rdApp.*")
    return Chem


def mol2_text(atoms, bonds=(), cell=(10.0, 10.0, 10.0)):
    """MOL2 text of atoms (element, x, y, z[, charge]) and bonds (a, b, type), 0-based, with a
    CRYSIN section of an orthorhombic cell."""
    lines = ["@<TRIPOS>MOLECULE", "TEST", f"{len(atoms)} {len(bonds)} 0 0 0", "SMALL", "USER_CHARGES", ""]
    lines.append("@<TRIPOS>ATOM")
    for i, atom in enumerate(atoms):
        element, x, y, z = atom[:4]
        charge = atom[4] if len(atom) > 4 else 0.0
        lines.append(f"{i + 1:7d} {element}{i + 1:<4d} {x:10.4f} {y:10.4f} {z:10.4f} {element:<6s} 1 RES {charge:10.4f}")
    lines.append("@<TRIPOS>BOND")
    for i, (a, b, kind) in enumerate(bonds):
        lines.append(f"{i + 1:6d} {a + 1:5d} {b + 1:5d} {kind}")
    if cell is not None:
        lines.append("@<TRIPOS>CRYSIN")
        lines.append(f"{cell[0]:10.4f} {cell[1]:10.4f} {cell[2]:10.4f} 90.0000 90.0000 90.0000 1 1")
    return "\n".join(lines) + "\n"


@pytest.fixture
def make_system(tmp_path):
    """make_system(atoms, bonds=(), cell=(10, 10, 10)) -> hlcy.System read from a MOL2 file."""
    counter = [0]

    def make(atoms, bonds=(), cell=(10.0, 10.0, 10.0)):
        counter[0] += 1
        path = tmp_path / f"system{counter[0]}.mol2"
        path.write_text(mol2_text(atoms, bonds, cell))
        return hlcy.System.from_file(str(path))

    return make


WATER = [("O", 0.0, 0.0, 0.0, -0.8), ("H", 0.9572, 0.0, 0.0, 0.4), ("H", -0.24, 0.9266, 0.0, 0.4)]
WATER_BONDS = [(0, 1, 1), (0, 2, 1)]


@pytest.fixture
def water(make_system):
    return make_system(WATER, WATER_BONDS)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

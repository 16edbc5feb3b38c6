"""Bad input at every Python entry point: damaged files, NUL and non-UTF-8 bytes, huge counts,
NaN coordinates, very long or deeply nested SMILES, YAML aliases, 10^9-long index ranges and a
full disk at the write. Each raises its documented exception, quickly and without a partly
written file, or reads as the reader documents."""
import os

import numpy as np
import pytest

import hlcy
from conftest import WATER, WATER_BONDS, mol2_text

MOL_HEAD = "name\n  x\n\n"


def counts(c):
    return c + "  0  0  0  0  0  0  0  0999 V2000\n"


def mol_atom(x, element="C"):
    return f"{x:>10s}    0.0000    0.0000 {element}   0  0  0  0  0  0  0  0  0  0  0  0\n"


# (file name, bytes, exception, message prefix); exception None: the file reads.
FILE_CASES = [
    ("cut.mol", (MOL_HEAD + counts("  2  0") + mol_atom("0.0")).encode(), RuntimeError,
     "Failed to parse MOL: Unexpected EOF in atoms block"),
    ("huge.mol", (MOL_HEAD + counts("999999")).encode(), RuntimeError, "Failed to parse MOL: Unexpected EOF in atoms block"),
    ("beyond.mol", (MOL_HEAD + counts("  1  1") + mol_atom("0.0") + "  1  2  1\n").encode(), RuntimeError,
     "Failed to parse MOL: MOL bond 1 joins atoms 1 and 2, but the record has 1 atoms"),
    ("nul.mol", (MOL_HEAD + counts("  1  0")).encode() + b"    0.0\x0000" + mol_atom("0.0").encode()[10:], RuntimeError,
     "Failed to parse MOL: invalid float literal"),
    ("latin1.mol", ("caf\xe9\n  x\n\n" + counts("  1  0") + mol_atom("0.0")).encode("latin-1"), OSError,
     "Failed to read file: stream did not contain valid UTF-8"),
    ("nan.mol", (MOL_HEAD + counts("  1  0") + mol_atom("nan")).encode(), None, None),
    ("zero.mol2", b"@<TRIPOS>ATOM\n1 C 0 0 0 C\n@<TRIPOS>BOND\n1 0 1 1\n", RuntimeError,
     "Failed to parse MOL2: MOL2 bond 1 refers to atom 0, which its record does not hold"),
    ("beyond.mol2", b"@<TRIPOS>ATOM\n1 C 0 0 0 C\n@<TRIPOS>BOND\n1 1 1000000000000000000 1\n", RuntimeError,
     "Failed to parse MOL2: MOL2 bond 1 refers to atom 1000000000000000000, which its record does not hold"),
    ("negative.mol2", b"@<TRIPOS>ATOM\n-1 C 0 0 0 C\n", RuntimeError, "Failed to parse MOL2: invalid digit found in string"),
    ("nul.mol2", b"@<TRIPOS>ATOM\n1 C \x00 0 0 C\n", RuntimeError, "Failed to parse MOL2: invalid float literal"),
    ("long.mol2", b"@<TRIPOS>ATOM\n1 C 0 0 0 C 1 RES 0.5 " + b"x" * (1 << 20) + b"\n", None, None),
]


@pytest.mark.parametrize("name, data, exc, message", FILE_CASES, ids=[c[0] for c in FILE_CASES])
def test_molecule_from_file(tmp_path, name, data, exc, message):
    p = tmp_path / name
    p.write_bytes(data)
    if exc is None:
        m = hlcy.Molecule.from_file(str(p))
        assert m.n_atoms == 1
        return
    with pytest.raises(exc) as e:
        hlcy.Molecule.from_file(str(p))
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("data, exc, message", [
    (b"@<TRIPOS>ATOM\n1 C 0 0 0 C\n@<TRIPOS>BOND\n1 1 2 1\n", RuntimeError,
     "Failed to parse MOL2 as system: MOL2 bond 1 refers to atom 2, which its record does not hold"),
    (b"@<TRIPOS>ATOM\n1 C 0 0 0 C\n@<TRIPOS>CRYSIN\n10 10 x 90 90 90\n", RuntimeError,
     "Failed to parse MOL2 as system: invalid float literal"),
    (b"@<TRIPOS>ATOM\n1 C 0 0 0 \xff\n", OSError, "Failed to read file: stream did not contain valid UTF-8"),
])
def test_system_from_file(tmp_path, data, exc, message):
    p = tmp_path / "bad.mol2"
    p.write_bytes(data)
    with pytest.raises(exc) as e:
        hlcy.System.from_file(str(p))
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("smiles", [
    "C" + "(C" * 100000,          # deeply nested, never closed
    "C1" * 50001,                 # a ring number left open
    "[999999999999C]",            # a number too long to read
    "CC\0C",
    "C" * 100000 + "(",
])
def test_from_smiles_refused(smiles):
    with pytest.raises(RuntimeError) as e:
        hlcy.Molecule.from_smiles(smiles)
    assert str(e.value).startswith("Failed to parse SMILES: ")


def test_from_smiles_lone_surrogate_is_refused_by_the_binding():
    with pytest.raises((UnicodeError, ValueError)):
        hlcy.Molecule.from_smiles("C\udcffC")


LAUGHS = "".join(
    [f"l0: &l0 [{', '.join(['x'] * 10)}]\n"]
    + [f"l{i}: &l{i} [{', '.join([f'*l{i - 1}'] * 10)}]\n" for i in range(1, 10)]
) + "system: {density: 1}\ncomponents: []\n"


@pytest.mark.parametrize("text, message", [
    ("system: {density: 1}\ncomponents:\n  - {name: w, role: molecule, input: {smiles: O}, count: 1000000000000000000}\n",
     "The recipe asks for more atoms than a system can hold"),
    ("system: {density: 1}\ncomponents:\n  - {name: p, role: polymer, input: {smiles: '*CC*'},"
     " polymer_params: {degree: 1000000000000000000, n_chains: 1}}\n",
     "A chain of 1000000000000000000 monomers"),
    (LAUGHS, "Cannot size the cell from density 1: the components weigh nothing"),
])
def test_build_system_refuses_what_cannot_be_built(tmp_path, text, message):
    p = tmp_path / "r.yaml"
    p.write_text(text)
    with pytest.raises(RuntimeError) as e:
        hlcy.build_system(str(p))
    assert message in str(e.value)
    assert sorted(x.name for x in tmp_path.iterdir()) == ["r.yaml"]


@pytest.fixture
def gas(make_system):
    rng = np.random.default_rng(5)
    return make_system([("Ar", *xyz) for xyz in rng.random((6, 3)) * 10.0])


@pytest.mark.parametrize("query", ["index 0 to 999999999", "index 0:1000000000", "Ar with index 0 to 999999999",
                                   "Ar and index 0 to 18446744073709551615"])
def test_ten_to_the_nine_long_index_range(gas, query):
    with pytest.raises(ValueError) as e:
        hlcy.compute_rdf(gas, query)
    assert str(e.value).startswith("Index range of ")
    with pytest.raises(ValueError):
        hlcy.compute_msd(gas, query.replace(" with ", " and "))


def test_nan_coordinates_count_in_no_rdf_shell(tmp_path):
    p = tmp_path / "nan.mol2"
    p.write_text("@<TRIPOS>ATOM\n1 Ar nan 0 0 Ar\n2 Ar 1 0 0 Ar\n3 Ar 2 0 0 Ar\n@<TRIPOS>CRYSIN\n10 10 10 90 90 90 1 1\n")
    s = hlcy.System.from_file(str(p))
    r, g = hlcy.compute_rdf(s, "Ar", r_max=4.0, n_bins=4)
    assert np.all(np.isfinite(np.asarray(g)))


FULL = "/dev/full"


@pytest.mark.skipif(not os.path.exists(FULL), reason="no /dev/full")
@pytest.mark.parametrize("ext, message", [("mol", "Failed to write MOL: "), ("mol2", "Failed to write MOL2: ")])
def test_molecule_to_a_full_disk(tmp_path, ext, message):
    link = tmp_path / f"full.{ext}"
    link.symlink_to(FULL)
    with pytest.raises(OSError) as e:
        hlcy.Molecule.from_smiles("O").to_file(str(link))
    assert str(e.value) == message + "No space left on device (os error 28)"
    assert link.is_symlink() and os.path.exists(FULL)


@pytest.mark.skipif(not os.path.exists(FULL), reason="no /dev/full")
def test_system_to_a_full_disk(tmp_path, make_system):
    link = tmp_path / "full.mol2"
    link.symlink_to(FULL)
    with pytest.raises(OSError) as e:
        make_system(WATER, WATER_BONDS).to_file(str(link))
    assert str(e.value) == "Failed to write file: No space left on device (os error 28)"
    assert link.is_symlink()


@pytest.mark.skipif(not os.path.exists(FULL), reason="no /dev/full")
@pytest.mark.parametrize("cmd", [["rdf", "-q", "O with H"], ["msd", "-q", "O"]])
def test_analyze_result_to_a_full_disk(tmp_path, cmd):
    traj = tmp_path / "w.gro"
    traj.write_text("w\n3\n    1SOL     OW    1   0.100   0.100   0.100\n    1SOL    HW1    2   0.200   0.100   0.100\n"
                    "    1SOL    HW2    3   0.100   0.200   0.100\n   1.0 1.0 1.0\n")
    link = tmp_path / "full.dat"
    link.symlink_to(FULL)
    with pytest.raises(RuntimeError) as e:
        hlcy.run_analyze_cli(["hlcy-analyze", cmd[0], str(traj), *cmd[1:], "-o", str(link)])
    assert "No space left on device (os error 28)" in str(e.value)

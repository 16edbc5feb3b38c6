"""The Molecule class: made from SMILES, files and polymers, written, relaxed and charged."""
import contextlib
import io

import numpy as np
import pytest

import hlcy
from conftest import WATER, WATER_BONDS, mol2_text

MOL_TEXT = """ethanol
  hand-written

  3  2  0  0  0  0  0  0  0  0999 V2000
    0.0000    0.0000    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0
    1.5000    0.0000    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0
    2.0000    1.4000    0.0000 O   0  0  0  0  0  0  0  0  0  0  0  0
  1  2  1  0
  2  3  1  0
M  END
"""


@pytest.fixture(scope="module")
def ethanol():
    return hlcy.Molecule.from_smiles("CCO")


def test_from_smiles(ethanol):
    assert ethanol.name == "MOL"
    assert ethanol.n_atoms == 9
    assert ethanol.get_elements()[:3] == ["C", "C", "O"]
    assert sum(ethanol.get_charges()) == pytest.approx(0.0, abs=1e-9)
    assert ethanol.get_positions().shape == (9, 3)
    assert hlcy.Molecule.from_smiles("CCO", "ETH").name == "ETH"
    assert hlcy.Molecule.from_smiles("CCO", name=None).name == "MOL"


def test_from_smiles_refused():
    with pytest.raises(RuntimeError) as e:
        hlcy.Molecule.from_smiles("C1CC")
    assert str(e.value).startswith("Failed to parse SMILES: ")


def test_error_message_quoting_a_nul_character_is_whole():
    with pytest.raises(RuntimeError) as e:
        hlcy.Molecule.from_smiles("C\0C")
    message = str(e.value)
    assert message.startswith("Failed to parse SMILES: ") and "'C\0C'" in message


def test_aromatic_bonds():
    bonds = hlcy.Molecule.from_smiles("c1ccccc1").get_bonds()
    assert (0, 1, 1.5) in bonds
    assert all(isinstance(a, int) and isinstance(b, int) and isinstance(o, float) for a, b, o in bonds)


def test_no_constructor_and_read_only_name(ethanol):
    with pytest.raises(TypeError) as e:
        hlcy.Molecule()
    assert str(e.value) == "No constructor defined for Molecule"
    with pytest.raises(AttributeError):
        ethanol.name = "X"
    assert ethanol.name == "MOL"


# ---- files ----


@pytest.mark.parametrize("name, fmt", [("w.MOL2", None), ("w.txt", "mol2"), ("w.txt", "MOL2")])
def test_from_file_mol2_keeps_charges_not_the_name(tmp_path, name, fmt):
    p = tmp_path / name
    p.write_text(mol2_text(WATER, WATER_BONDS))
    m = hlcy.Molecule.from_file(str(p), format=fmt)
    assert m.name == "MOL"
    assert m.get_charges() == [-0.8, 0.4, 0.4]
    assert m.get_bonds() == [(0, 1, 1.0), (0, 2, 1.0)]
    assert hlcy.Molecule.from_file(str(p), "WAT", fmt).name == "WAT"


def test_from_file_mol(tmp_path):
    p = tmp_path / "e.txt"
    p.write_text(MOL_TEXT)
    m = hlcy.Molecule.from_file(str(p), format="MOL")
    assert m.get_elements() == ["C", "C", "O"]
    assert m.get_charges() == [0.0, 0.0, 0.0]
    assert m.get_bonds() == [(0, 1, 1.0), (1, 2, 1.0)]


@pytest.mark.parametrize("name, fmt, kind", [("e.mol", ".mol", ".mol"), ("e.sdf", None, "sdf"), ("e", None, "")])
def test_from_file_unsupported(tmp_path, name, fmt, kind):
    p = tmp_path / name
    p.write_text(MOL_TEXT)
    with pytest.raises(ValueError) as e:
        hlcy.Molecule.from_file(str(p), format=fmt)
    assert str(e.value) == f"Unsupported file format: {kind}"


def test_from_file_missing(tmp_path):
    with pytest.raises(OSError) as e:
        hlcy.Molecule.from_file(str(tmp_path / "missing.sdf"))
    assert str(e.value).startswith("Failed to read file: ")


@pytest.mark.parametrize("text, message", [("@<TRIPOS>ATOM\n1 C1 x 0 0 C 1 R 0\n", "Failed to parse MOL2: "),
                                           ("x\n\n\n  1  0  0  0  0  0  0  0  0  0999 V3000\n", "Failed to parse MOL: ")])
def test_from_file_parse_errors(tmp_path, text, message):
    p = tmp_path / ("bad.mol2" if "TRIPOS" in text else "bad.mol")
    p.write_text(text)
    with pytest.raises(RuntimeError) as e:
        hlcy.Molecule.from_file(str(p))
    assert str(e.value).startswith(message)


def test_to_file_mol2_has_no_cell(ethanol, tmp_path):
    p = tmp_path / "e.mol2"
    ethanol.to_file(str(p))
    text = p.read_text()
    assert "CRYSIN" not in text and "HLCY_System" in text
    back = hlcy.Molecule.from_file(str(p))
    assert back.get_elements() == ethanol.get_elements()
    assert np.allclose(back.get_positions(), ethanol.get_positions(), atol=1e-4)


def test_to_file_mol(ethanol, tmp_path):
    p = tmp_path / "e.MOL"
    ethanol.to_file(str(p))
    assert "V2000" in p.read_text()
    back = hlcy.Molecule.from_file(str(p))
    assert back.n_atoms == 9 and back.get_bonds() == ethanol.get_bonds()


@pytest.mark.parametrize("name", ["e.pdb", "e", ".mol2"])
def test_to_file_unsupported_writes_nothing(ethanol, tmp_path, name):
    p = tmp_path / name
    with pytest.raises(ValueError) as e:
        ethanol.to_file(str(p))
    assert str(e.value) == "Supported formats for Molecule.to_file: .mol, .mol2"
    assert not p.exists()


@pytest.mark.parametrize("n_atoms, n_bonds", [(1000, 0), (1202, 1201), (2, 1000)])
def test_to_file_mol_beyond_999_atoms_or_bonds_is_refused(tmp_path, n_atoms, n_bonds):
    # the counts have three columns: a bigger molecule would read back cut
    atoms = [("C", 0.1 * k, 0.0, 0.0) for k in range(n_atoms)]
    bonds = [(k % (n_atoms - 1), k % (n_atoms - 1) + 1, 1) for k in range(n_bonds)]
    src = tmp_path / "big.mol2"
    src.write_text(mol2_text(atoms, bonds))
    big = hlcy.Molecule.from_file(str(src))
    p = tmp_path / "big.mol"
    p.write_text("the user's old file\n")
    with pytest.raises(ValueError) as e:
        big.to_file(str(p))
    assert str(e.value) == (
        "Failed to write MOL: MOL V2000 holds at most 999 atoms and 999 bonds; "
        f"this molecule has {n_atoms} atoms and {n_bonds} bonds (MOL2 has no such limit)"
    )
    assert p.read_text() == "the user's old file\n"
    assert sorted(q.name for q in tmp_path.iterdir()) == ["big.mol", "big.mol2"]


@pytest.mark.parametrize("ext, message", [("mol", "Failed to write MOL: "), ("mol2", "Failed to write MOL2: ")])
def test_to_file_unwritable(ethanol, tmp_path, ext, message):
    with pytest.raises(OSError) as e:
        ethanol.to_file(str(tmp_path / "missing" / f"e.{ext}"))
    assert str(e.value).startswith(message)


# ---- polymers ----


@pytest.fixture(scope="module")
def ethylene():
    return hlcy.Molecule.from_smiles("*CC*")


def test_from_polymer_names_and_counts(ethylene):
    chain = hlcy.Molecule.from_polymer(ethylene, 3)
    assert chain.name == "MOL_3"
    # each join removes the two placeholder atoms that meet there
    assert chain.n_atoms == 3 * ethylene.n_atoms - 2 * 2
    assert sum(chain.get_charges()) == pytest.approx(0.0, abs=1e-9)
    assert ethylene.n_atoms == 8  # the monomer is not changed
    assert hlcy.Molecule.from_polymer(ethylene, 2, name="PE").name == "PE"


def test_from_polymer_with_head_and_tail_resolves_nothing():
    ethane = hlcy.Molecule.from_smiles("CC")
    # given head and tail: no leaving atoms, so nothing leaves at the joins
    assert hlcy.Molecule.from_polymer(ethane, 3, head=0, tail=1).n_atoms == 3 * 8
    # resolved: a hydrogen leaves on each side of each join
    assert hlcy.Molecule.from_polymer(ethane, 3).n_atoms == 3 * 8 - 2 * 2


@pytest.mark.parametrize("tacticity", ["isotactic", "syndiotactic", "atactic", None])
def test_from_polymer_tacticity_texts(ethylene, tacticity):
    assert hlcy.Molecule.from_polymer(ethylene, 4, tacticity=tacticity).n_atoms == 4 * 8 - 3 * 2


def test_from_polymer_errors(ethylene):
    with pytest.raises(RuntimeError, match="^Failed to generate polymer chain: "):
        hlcy.Molecule.from_polymer(ethylene, 3, head=100, tail=2)
    with pytest.raises(TypeError, match="^argument 'monomer': "):
        hlcy.Molecule.from_polymer("*CC*", 3)


def test_from_polymer_index_resolution_error(tmp_path):
    p = tmp_path / "h.mol2"
    p.write_text(mol2_text([("H", 0, 0, 0), ("H", 0.7, 0, 0)], [(0, 1, 1)]))
    with pytest.raises(RuntimeError, match="^Failed to resolve polymer indices: No heavy atoms found in template"):
        hlcy.Molecule.from_polymer(hlcy.Molecule.from_file(str(p)), 2)


# ---- relax and charges ----


def test_relax_keeps_shape_bonds_and_charges(capfd):
    m = hlcy.Molecule.from_smiles("CC(=O)O")
    bonds, charges, n = m.get_bonds(), m.get_charges(), m.n_atoms
    assert m.relax(verbose=False) is None
    assert capfd.readouterr().out == ""
    assert m.get_positions().shape == (n, 3)
    assert m.get_bonds() == bonds and m.get_charges() == charges


def test_relax_log_goes_to_file_descriptor_1(capfd):
    m = hlcy.Molecule.from_smiles("CCO")
    python_stdout = io.StringIO()
    with contextlib.redirect_stdout(python_stdout):
        m.relax(steps=3)
    assert python_stdout.getvalue() == ""
    assert "Optimization Finished" in capfd.readouterr().out


@pytest.mark.parametrize("smiles", ["CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC", "c1ccccc1CCN"])
def test_relaxed_molecule_comes_back_whole_and_in_place(smiles):
    # A 40-carbon chain is longer than 44 Å: in a 50 Å periodic cube it would meet its own images,
    # and any SMILES template has atoms at negative coordinates that a cell would wrap away.
    m = hlcy.Molecule.from_smiles(smiles)
    p0 = m.get_positions()
    assert p0.min() < 0.0
    m.relax(verbose=False)
    p = m.get_positions()
    for a, b, _ in m.get_bonds():
        assert np.linalg.norm(p[a] - p[b]) < 2.0
    assert np.linalg.norm(p.mean(axis=0) - p0.mean(axis=0)) < 3.0


def test_relax_of_an_empty_molecule(tmp_path):
    p = tmp_path / "empty.mol2"
    p.write_text(mol2_text([]))
    m = hlcy.Molecule.from_file(str(p))
    assert m.n_atoms == 0
    assert m.get_positions().shape == (0, 3)
    assert m.relax() is None


def test_relax_argument_conventions():
    m = hlcy.Molecule.from_smiles("C")
    with pytest.raises(TypeError) as e:
        m.relax(verbose=None)
    assert str(e.value).startswith("argument 'verbose': ")
    with pytest.raises(OverflowError):
        m.relax(num_threads=-1)
    m.relax(steps=None, threshold=None, verbose=False)
    for name in ("num_threads", "cutoff", "history_size"):
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            m.relax(verbose=False, **{name: None})


def test_assign_partial_charges(tmp_path):
    p = tmp_path / "w.mol2"
    p.write_text(mol2_text(WATER, WATER_BONDS))
    m = hlcy.Molecule.from_file(str(p))
    m.assign_partial_charges()
    q = m.get_charges()
    assert q != [-0.8, 0.4, 0.4]
    assert sum(q) == pytest.approx(0.0, abs=1e-9)
    assert q[0] < 0 < q[1]

"""Tripos MOL2 as chemistry programs write and read it: drug records (tests/data/peer, copied from the
OpenFF Toolkit's data by copy_drug_sample.py) read with the formal charges and bonds RDKit reads,
GAFF/AMBER-typed files read with the right elements, and charged molecules written by us read back
with the same formal charges by us, RDKit and Open Babel. The RDKit checks run under CPython only;
the Open Babel checks are skipped when obabel is not installed."""
import subprocess

import pytest

import hlcy
from conftest import PEER, obabel_or_skip


CHARGED_SMILES = {
    "acetate": "CC(=O)[O-]",
    "methylammonium": "C[NH3+]",
    "sodium": "[Na+]",
    "chloride": "[Cl-]",
    "glycine zwitterion": "[NH3+]CC(=O)[O-]",
    "tetramethylammonium": "C[N+](C)(C)C",
    "methyl phosphate": "COP(=O)([O-])[O-]",
}




def records(path):
    parts = path.read_text().split("@<TRIPOS>MOLECULE")
    return ["@<TRIPOS>MOLECULE" + p for p in parts[1:]]


def mol_charges(m, tmp_path):
    """The molecule's formal charges as (atom number, charge) from the "M  CHG" lines of its MOL file."""
    path = tmp_path / "charges.mol"
    m.to_file(str(path))
    found = []
    for line in path.read_text().splitlines():
        if line.startswith("M  CHG"):
            tok = line.split()[3:]
            found += [(int(tok[k]), int(tok[k + 1])) for k in range(0, len(tok), 2)]
    return found


def write_mol2(m, tmp_path, stem="ours"):
    path = tmp_path / f"{stem}.mol2"
    m.to_file(str(path))
    return path


@pytest.mark.parametrize("name", CHARGED_SMILES)
def test_charged_molecules_come_back_charged(name, tmp_path):
    m = hlcy.Molecule.from_smiles(CHARGED_SMILES[name])
    want = mol_charges(m, tmp_path)
    assert want, "the SMILES has charged atoms"
    path = write_mol2(m, tmp_path)
    text = path.read_text()
    assert "@<TRIPOS>UNITY_ATOM_ATTR\n" in text
    back = hlcy.Molecule.from_file(str(path))
    assert back.get_elements() == m.get_elements()
    assert back.get_bonds() == m.get_bonds()
    assert mol_charges(back, tmp_path) == want


# O.co2 only on a carboxylate carbon typed C.2 (RDKit refuses it elsewhere): from SMILES the carbon
# is untyped, so the charged oxygen keeps its element type.
@pytest.mark.parametrize("name, types", [("acetate", {"O"}), ("methylammonium", {"N.4"}),
                                         ("tetramethylammonium", {"N.4"}), ("sodium", {"Na"}),
                                         ("glycine zwitterion", {"N.4", "O"})])
def test_charged_atoms_get_the_tripos_type_of_their_charge(name, types, tmp_path):
    m = hlcy.Molecule.from_smiles(CHARGED_SMILES[name])
    lines = write_mol2(m, tmp_path).read_text().split("@<TRIPOS>ATOM\n")[1].split("@<TRIPOS>")[0].splitlines()
    charged = {n for n, _ in mol_charges(m, tmp_path)}
    assert {lines[n - 1].split()[5] for n in charged} == types


def test_neutral_molecules_have_no_charge_section(tmp_path):
    text = write_mol2(hlcy.Molecule.from_smiles("CC(=O)O"), tmp_path).read_text()
    assert "UNITY_ATOM_ATTR" not in text
    assert "O.co2" not in text and "N.4" not in text


@pytest.mark.parametrize("name", CHARGED_SMILES)
def test_rdkit_reads_the_formal_charges_we_write(Chem, name, tmp_path):
    m = hlcy.Molecule.from_smiles(CHARGED_SMILES[name])
    theirs = Chem.MolFromMol2File(str(write_mol2(m, tmp_path)), removeHs=False)
    assert theirs is not None
    assert [a.GetFormalCharge() for a in theirs.GetAtoms()] == [a.GetFormalCharge() for a in m.to_rdkit().GetAtoms()]
    assert Chem.MolToSmiles(theirs) == Chem.MolToSmiles(m.to_rdkit())


@pytest.mark.parametrize("name", CHARGED_SMILES)
def test_open_babel_reads_the_formal_charges_we_write(name, tmp_path):
    obabel = obabel_or_skip()
    m = hlcy.Molecule.from_smiles(CHARGED_SMILES[name])
    mol2 = write_mol2(m, tmp_path)
    mol = tmp_path / "ours.mol"  # our MOL files carry formal charges to Open Babel already
    m.to_file(str(mol))

    def canonical(fmt, path):
        out = subprocess.run([obabel, "-i" + fmt, str(path), "-ocan"], capture_output=True, text=True, check=True)
        return out.stdout.split()[0]

    assert canonical("mol2", mol2) == canonical("mol", mol)


@pytest.mark.parametrize("index", range(len(records(PEER / "minidrugbank_sample.mol2"))))
def test_drug_records_read_as_rdkit_reads_them(Chem, index, tmp_path):
    record = records(PEER / "minidrugbank_sample.mol2")[index]
    path = tmp_path / "record.mol2"
    path.write_text(record)
    theirs = Chem.MolFromMol2Block(record, removeHs=False)
    ours = hlcy.Molecule.from_file(str(path)).to_rdkit()
    assert Chem.MolToSmiles(ours, isomericSmiles=False) == Chem.MolToSmiles(theirs, isomericSmiles=False)


@pytest.mark.parametrize("index", range(len(records(PEER / "minidrugbank_sample.mol2"))))
def test_drug_records_written_by_us_read_back_alike(Chem, index, tmp_path):
    record = records(PEER / "minidrugbank_sample.mol2")[index]
    path = tmp_path / "record.mol2"
    path.write_text(record)
    ours = write_mol2(hlcy.Molecule.from_file(str(path)), tmp_path, "written")
    want = Chem.MolToSmiles(Chem.MolFromMol2Block(record, removeHs=False), isomericSmiles=False)
    theirs = Chem.MolFromMol2File(str(ours), removeHs=False)
    assert theirs is not None
    assert Chem.MolToSmiles(theirs, isomericSmiles=False) == want
    assert Chem.MolToSmiles(hlcy.Molecule.from_file(str(ours)).to_rdkit(), isomericSmiles=False) == want


# AMBER types (CT, H1, OH, OS; laromustine's CL, SO, O2, N3) against the same molecules in Tripos types
@pytest.mark.parametrize("ff, tripos, elements", [
    ("alkethoh_ff_sample.mol2", "alkethoh_tripos_sample.mol2", {"C", "H", "O"}),
    ("laromustine_ff.mol2", "laromustine_tripos.mol2", {"C", "H", "N", "O", "S", "Cl"}),
])
def test_force_field_typed_files_read_with_their_elements(ff, tripos, elements):
    by_ff = hlcy.System.from_file(str(PEER / ff))
    by_tripos = hlcy.System.from_file(str(PEER / tripos))
    assert by_ff.get_elements() == by_tripos.get_elements()
    assert set(by_ff.get_elements()) == elements
    assert by_ff.get_bonds() == by_tripos.get_bonds()


def test_force_field_typed_files_written_back_keep_their_types(tmp_path):
    s = hlcy.System.from_file(str(PEER / "laromustine_ff.mol2"))
    ours = tmp_path / "ours.mol2"
    s.to_file(str(ours))
    assert hlcy.System.from_file(str(ours)).get_elements() == s.get_elements()
    assert " CT " in ours.read_text()


def test_to_rdkit_names_an_element_rdkit_lacks(Chem, tmp_path):
    path = tmp_path / "rgroup.mol"
    path.write_text("rgroup\n  test\n\n  2  1  0  0  0  0  0  0  0  0999 V2000\n"
                    "    0.0000    0.0000    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0\n"
                    "    1.5000    0.0000    0.0000 R#  0  0  0  0  0  0  0  0  0  0  0  0\n"
                    "  1  2  1  0  0  0  0\nM  END\n")
    m = hlcy.Molecule.from_file(str(path))
    with pytest.raises(ValueError, match=r"^Atom 1 has the element 'R#', which RDKit does not know$"):
        m.to_rdkit()


def test_line_breaks_in_a_name_are_written_as_underscores(tmp_path):
    m = hlcy.Molecule.from_file(str(PEER / "acetate_rdkit.mol"), name="two\nlines")
    path = tmp_path / "named.mol"
    m.to_file(str(path))
    assert path.read_text().startswith("two_lines\n")
    assert hlcy.Molecule.from_file(str(path)).get_elements() == m.get_elements()

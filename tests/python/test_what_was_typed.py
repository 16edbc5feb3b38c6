"""What the user typed is read as typed or refused: query words the language cannot read, two
molecules under one name, values no build could mean, sizes beyond memory, and paths given as
pathlib.Path. Each refusal names what it refuses and leaves its object as it was."""
import math
import os
import resource
import subprocess

import pytest

import hlcy
from conftest import DATA, WATER, WATER_BONDS, mol2_text, script



def cli(name, *args, cwd=None):
    return subprocess.run([script(f"hlcy-{name}"), *args], capture_output=True, text=True, cwd=cwd)


# ---- queries ----

UNREAD = [
    ("elemnt O", 'Unknown keyword "elemnt" at word 1 of the query'),
    ("name O", 'Unknown keyword "name" at word 1 of the query'),
    ("(element O)", 'Unknown keyword "(element" at word 1 of the query'),
    ("element O or element C", 'Unexpected word "or" at word 3 of the query'),
    ("element O and element H H", 'Unexpected word "H" at word 6 of the query'),
    ("index 0 1,2", 'Unexpected word "1,2" at word 3 of the query'),
    # A range past the atoms is refused by its bounds before it is expanded.
    ("index 0 to 99999999", "Index 3 is out of bounds for system with 3 atoms"),
]


@pytest.mark.parametrize("query, message", UNREAD, ids=[q for q, _ in UNREAD])
def test_unread_query_words_raise_value_error(water, query, message):
    with pytest.raises(ValueError) as e:
        hlcy.compute_msd(water, query)
    assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        hlcy.compute_rdf(water, query, 5.0, 10)
    assert str(e.value) == message


def test_pair_query_names_the_word_in_the_whole_query(water):
    with pytest.raises(ValueError) as e:
        hlcy.compute_rdf(water, "element O with elemnt H", 5.0, 10)
    assert str(e.value) == 'Unknown keyword "elemnt" at word 4 of the query'


@pytest.mark.parametrize("query", ["elemnt", "element Xx", "O and H", "index 0 to 2 and element O"])
def test_a_query_that_reads_stays_valid_even_when_it_selects_nothing(water, query):
    hlcy.compute_msd(water, query)


def test_a_far_index_range_allocates_nothing_like_its_length(water):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for query in ["index 0 to 99999999 and element O", "not index 0 to 99999999 and element O"]:
        try:
            hlcy.compute_msd(water, query)
        except ValueError:
            pass
    # 10^8 indices would be 800 MB; the peak grows by a few MB at most.
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 100_000  # KiB


def test_analyze_command_refuses_an_unread_word_in_one_line(tmp_path):
    r = cli("analyze", "rdf", str(DATA / "traj" / "lj_atom.dump"), "-q", "type 1 or type 2")
    assert r.returncode == 1
    assert r.stderr.strip().splitlines() == ['Unexpected word "or" at word 3 of the query']


# ---- one molecule per name ----

TAKEN = 'A different molecule is already named "MOL": give each molecule its own name'


def built_atoms(b):
    return b.build().n_atoms


def test_two_different_molecules_under_one_name_are_refused():
    b = hlcy.Builder(box_size=[20.0, 20.0, 20.0])
    ethanol, water = hlcy.Molecule.from_smiles("CCO"), hlcy.Molecule.from_smiles("O")
    assert ethanol.name == water.name == "MOL"
    b.add_molecule(ethanol, 4)
    with pytest.raises(ValueError) as e:
        b.add_molecule(water, 10)
    assert str(e.value) == TAKEN
    assert built_atoms(b) == 4 * 9  # the refused call added nothing


def test_the_same_molecule_again_is_still_one_molecule():
    b = hlcy.Builder(box_size=[20.0, 20.0, 20.0])
    water = hlcy.Molecule.from_smiles("O")
    b.add_molecule(water, 2)
    b.add_molecule(water, 3)
    assert built_atoms(b) == 5 * 3


def test_a_molecule_with_nan_coordinates_is_still_the_same_molecule(tmp_path):
    p = tmp_path / "nan.mol"
    p.write_text("name\n  x\n\n  1  0  0  0  0  0  0  0  0  0999 V2000\n"
                 "       nan    0.0000    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0\n")
    m = hlcy.Molecule.from_file(p)
    b = hlcy.Builder(box_size=[20.0, 20.0, 20.0])
    b.add_molecule(m, 1)
    b.add_molecule(m, 2)  # NaN equals itself here: compared bit for bit


def add_water_template(b, name):
    import numpy as np
    b.add_template(name, np.array([[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]]), ["O", "H", "H"],
                   [(0, 1, 1.0), (0, 2, 1.0)])


@pytest.mark.parametrize("first, second, atoms", [
    (lambda b: b.add_molecule_smiles("MOL", 2, "O"), lambda b: b.add_molecule_smiles("MOL", 2, "CCO"), 6),
    (lambda b: b.add_molecule_smiles("MOL", 2, "O"), lambda b: b.add_polymer("MOL", 1, 3, smiles="*CC*"), 6),
    (lambda b: b.add_molecule_smiles("MOL", 2, "CCO"), lambda b: b.add_molecule(hlcy.Molecule.from_smiles("O"), 1), 18),
    (lambda b: b.add_molecule(hlcy.Molecule.from_smiles("CCO"), 2), lambda b: add_water_template(b, "MOL"), 18),
], ids=["smiles-smiles", "smiles-polymer", "smiles-molecule", "molecule-template"])
def test_every_add_method_refuses_a_second_molecule_under_a_name(first, second, atoms):
    b = hlcy.Builder(box_size=[20.0, 20.0, 20.0])
    first(b)
    with pytest.raises(ValueError) as e:
        second(b)
    assert str(e.value) == TAKEN
    assert built_atoms(b) == atoms  # the refused call changed nothing


def test_a_template_for_a_component_without_smiles_is_still_used():
    b = hlcy.Builder(box_size=[20.0, 20.0, 20.0])
    add_water_template(b, "w")
    b.add_molecule_smiles("w", 10)
    add_water_template(b, "w")  # the same template again
    assert built_atoms(b) == 30


def test_a_recipe_naming_two_molecules_alike_is_refused(tmp_path):
    p = tmp_path / "r.yaml"
    p.write_text("system: {density: 0.5}\ncomponents:\n"
                 "  - {name: MOL, role: molecule, input: {smiles: CCO}, count: 2}\n"
                 "  - {name: MOL, role: molecule, input: {smiles: O}, count: 2}\n")
    with pytest.raises(RuntimeError) as e:
        hlcy.Builder().load_recipe(str(p))
    assert str(e.value) == 'Failed to load recipe: Two different components are named "MOL"'


# ---- values no build could mean ----

def density_message(text):
    return f"Density must be a positive number of g/cm³, got {text}"


@pytest.mark.parametrize("density, text", [(-1, "-1"), (0, "0"), (float("nan"), "NaN"), (float("inf"), "inf")])
def test_a_density_that_sizes_no_cell_is_refused(density, text):
    with pytest.raises(ValueError) as e:
        hlcy.Builder(density=density)
    assert str(e.value) == density_message(text)
    b = hlcy.Builder(density=1.0)
    b.add_molecule_smiles("w", 3, "O")
    with pytest.raises(ValueError) as e:
        b.set_density(density)
    assert str(e.value) == density_message(text)
    b.build()  # still at density 1.0
    assert b.get_system().cell[0][0] == pytest.approx((3 * 18.015 / (1.0 * 0.602214076)) ** (1 / 3), rel=1e-3)


@pytest.mark.parametrize("text", ["syndio", "Atactic", "iso", ""])
def test_a_tacticity_the_recipe_would_refuse_is_refused(text):
    message = f'Unknown tacticity "{text}": expected "isotactic", "syndiotactic" or "atactic"'
    b = hlcy.Builder(box_size=[30.0, 30.0, 30.0])
    with pytest.raises(ValueError) as e:
        b.add_polymer("pe", 1, 3, smiles="*CC*", tacticity=text)
    assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        hlcy.Molecule.from_polymer(hlcy.Molecule.from_smiles("*CC*"), 3, tacticity=text)
    assert str(e.value) == message


@pytest.mark.parametrize("cutoff, text", [(-1.0, "-1"), (float("nan"), "NaN"), (-0.5, "-0.5")])
def test_a_negative_cutoff_is_refused(water, cutoff, text):
    with pytest.raises(ValueError) as e:
        water.get_neighbor_list(cutoff)
    assert str(e.value) == f"Cutoff must be a distance of 0 Å or more, got {text}"
    assert water.get_neighbor_list(0.0) == []


@pytest.mark.parametrize("system, message", [
    ("{density: -1}", density_message("-1")),
    ("{density: 0}", density_message("0")),
    ("{density: .nan}", density_message("NaN")),
    ("{density: 1, cell_shape: [1e-300, 1e-300, 1e-300]}",
     "Invalid cell shape [1e-300, 1e-300, 1e-300]: the cell is too small or too large to place atoms in"),
    ("{density: 1, cell_shape: [1e308, 1e308, 1e308]}",
     "Invalid cell shape [1e308, 1e308, 1e308]: the cell is too small or too large to place atoms in"),
])
def test_build_command_refuses_a_recipe_that_cannot_be_meant(tmp_path, system, message):
    (tmp_path / "r.yaml").write_text(f"system: {system}\ncomponents:\n  - {{name: W, role: molecule, input: {{smiles: O}}, count: 3}}\n")
    r = cli("build", "-r", "r.yaml", "-o", "out.mol2", cwd=tmp_path)
    assert r.returncode == 1
    assert message in r.stderr
    assert not (tmp_path / "out.mol2").exists()


def test_a_chain_beyond_memory_raises_memory_error_with_the_figures():
    with pytest.raises(MemoryError) as e:
        hlcy.Molecule.from_polymer(hlcy.Molecule.from_smiles("*CC*"), 10**12)
    text = str(e.value)
    assert text.startswith("A chain of 1000000000000 monomers of 8 atoms would need ")
    assert text.endswith(" of physical memory this machine has")


def test_a_distance_matrix_beyond_memory_raises_memory_error_with_the_figures(make_system):
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    n = max(75_000, math.isqrt(physical // 8) + 1)  # n² doubles beyond physical memory
    s = make_system([("Ar", float(i % 100), float(i // 100 % 100), float(i // 10_000)) for i in range(n)], cell=None)
    with pytest.raises(MemoryError) as e:
        s.get_all_distances()
    assert str(e.value).startswith(f"The {n} × {n} distance matrix would need ")
    assert str(e.value).endswith(" of physical memory this machine has")


# ---- paths ----

def test_every_path_argument_takes_a_path_like(tmp_path):
    mol = hlcy.Molecule.from_smiles("O", name="W")
    mol.to_file(tmp_path / "w.mol2")
    assert hlcy.Molecule.from_file(tmp_path / "w.mol2").n_atoms == 3
    assert hlcy.Molecule.from_file(os.fsencode(tmp_path / "w.mol2")).n_atoms == 3
    (tmp_path / "s.mol2").write_text(mol2_text(WATER, WATER_BONDS))
    s = hlcy.System.from_file(tmp_path / "s.mol2")
    s.to_file(tmp_path / "copy.mol2")
    assert hlcy.System.from_file(str(tmp_path / "copy.mol2")).n_atoms == 3
    recipe = tmp_path / "r.yaml"
    recipe.write_text("system: {density: 0.0, cell_shape: [20.0, 20.0, 20.0]}\n"
                      "components:\n  - {name: W, role: molecule, input: {smiles: O}, count: 2}\n")
    b = hlcy.Builder()
    b.load_recipe(recipe)
    assert b.build().n_atoms == 6
    assert hlcy.build_system(recipe).n_atoms == 6


def test_a_path_that_is_no_path_gets_pythons_own_type_error():
    with pytest.raises(TypeError) as e:
        hlcy.Molecule.from_file(3)
    assert str(e.value) == "argument 'path': expected str, bytes or os.PathLike object, not int"

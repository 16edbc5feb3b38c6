"""The Builder class: components one call at a time or from a recipe, templates, build, relax."""
import numpy as np
import pytest

import hlcy

WATER_XYZ = np.array([[0.0, 0.0, 0.0], [0.9572, 0.0, 0.0], [-0.24, 0.9266, 0.0]])
WATER_BONDS = [(0, 1, 1.0), (0, 2, 1.0)]

RECIPE = """
system:
  density: 0.0
  cell_shape: [25.0, 25.0, 25.0]
components:
  - name: {name}
    role: molecule
    input:
      smiles: "{smiles}"
    count: {count}
"""


def write_recipe(tmp_path, name="eth", smiles="CCO", count=4):
    p = tmp_path / "recipe.yaml"
    p.write_text(RECIPE.format(name=name, smiles=smiles, count=count))
    return str(p)


def test_fresh_builder():
    b = hlcy.Builder()
    with pytest.raises(RuntimeError) as e:
        b.build()
    assert str(e.value) == "Build failed: No recipe"
    for call in (b.get_system, b.relax):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "System not built yet"


def test_constructor_signature_and_doc():
    import inspect

    assert str(inspect.signature(hlcy.Builder)) == "(box_size=None, density=None)"
    assert not hlcy.Builder.__doc__


def test_box_size_wins_over_density():
    b = hlcy.Builder(box_size=[30.0, 30.0, 30.0], density=1.0)
    b.add_molecule_smiles("w", 5, "O")
    s = b.build()
    assert s.cell == [[30.0, 0.0, 0.0], [0.0, 30.0, 0.0], [0.0, 0.0, 30.0]]
    assert s.n_atoms == 15


@pytest.mark.parametrize("box", [[30.0, 30.0], [1.0, 2.0, 3.0, 4.0], []])
def test_box_size_of_other_lengths(box):
    with pytest.raises(ValueError) as e:
        hlcy.Builder(box_size=box)
    assert str(e.value) == "Box size must be a list of 3 floats"
    b = hlcy.Builder(box_size=(10, 10, 10))
    with pytest.raises(ValueError):
        b.set_cell(box)


def test_box_size_refuses_a_str():
    with pytest.raises(TypeError, match="^argument 'box_size': "):
        hlcy.Builder(box_size="303")


def test_density_sizes_the_cell_once():
    b = hlcy.Builder(density=1.0)
    b.add_molecule_smiles("water", 100, "O")
    s = b.build()
    assert s.n_atoms == 300
    assert s.get_density() == pytest.approx(1.0)
    # every placed atom carries the component name as residue name
    assert len(hlcy.compute_msd(s, "resname water")["msd"]) == 1
    r, g = hlcy.compute_rdf(s, "resname water", r_max=5.0)
    assert g.sum() > 0
    b.set_density(0.5)  # the computed cell stays in the recipe
    assert b.build().cell == s.cell


def test_missing_template_messages():
    b = hlcy.Builder(density=1.0)
    b.add_molecule_smiles("w", 10)
    with pytest.raises(RuntimeError) as e:
        b.build()
    assert str(e.value) == "Build failed: No template for w"
    b = hlcy.Builder(box_size=[20.0, 20.0, 20.0])
    b.add_molecule_smiles("w", 10)
    with pytest.raises(RuntimeError) as e:
        b.build()
    assert str(e.value) == "Build failed: No template"


def test_add_template_serves_its_component():
    b = hlcy.Builder(box_size=[20.0, 20.0, 20.0])
    b.add_template("w", WATER_XYZ, ["O", "H", "H"], WATER_BONDS)
    b.add_molecule_smiles("w", 10)
    s = b.build()
    assert s.n_atoms == 30
    assert s.get_elements()[:3] == ["O", "H", "H"]
    assert s.get_bonds()[:2] == WATER_BONDS


@pytest.mark.parametrize(
    "positions",
    [
        np.asfortranarray(WATER_XYZ),
        np.hstack([WATER_XYZ, np.ones((3, 2))]),  # extra columns are ignored
        np.vstack([WATER_XYZ, WATER_XYZ])[::2][[0, 1, 2]],
        np.ascontiguousarray(np.vstack([WATER_XYZ.T, np.zeros((1, 3))]).T[:, :3]),
    ],
)
def test_add_template_reads_any_layout(positions):
    b = hlcy.Builder(box_size=[20.0, 20.0, 20.0])
    b.add_template("w", positions, ["O", "H", "H", "X"], WATER_BONDS)
    b.add_molecule_smiles("w", 1)
    assert b.build().n_atoms == 3


def test_add_template_strided_view():
    big = np.zeros((6, 6))
    big[::2, ::2] = WATER_XYZ
    view = big[::2, ::2]
    assert not view.flags["C_CONTIGUOUS"]
    b = hlcy.Builder(box_size=[20.0, 20.0, 20.0])
    b.add_template("w", view, ["O", "H", "H"], WATER_BONDS)
    b.add_molecule_smiles("w", 1)
    s = b.build()
    assert s.get_elements() == ["O", "H", "H"]
    assert s.get_bonds() == WATER_BONDS


@pytest.mark.parametrize(
    "positions",
    [WATER_XYZ.tolist(), WATER_XYZ.astype(np.float32), WATER_XYZ.ravel(), WATER_XYZ.astype(">f4")],
)
def test_add_template_refuses_other_arrays(positions):
    b = hlcy.Builder()
    with pytest.raises(TypeError, match="^argument 'positions': "):
        b.add_template("w", positions, ["O", "H", "H"], WATER_BONDS)


def built_distances(positions):
    b = hlcy.Builder(box_size=[20.0, 20.0, 20.0])
    b.add_template("w", positions, ["O", "H", "H"], WATER_BONDS)
    b.add_molecule_smiles("w", 1)
    return b.build().get_all_distances(mic=True)


@pytest.mark.parametrize("dtype", ["<f8", ">f8"])
def test_add_template_reads_float64_of_either_byte_order(dtype):
    # the numbers are read, not their bytes: a big-endian copy gives the same template, which the
    # builder relaxes the same way and places rigidly, so the distances agree
    expected = built_distances(WATER_XYZ)
    assert np.allclose(built_distances(WATER_XYZ.astype(dtype)), expected, atol=1e-9)
    assert np.allclose(built_distances(np.asfortranarray(WATER_XYZ.astype(dtype))), expected, atol=1e-9)


def test_add_template_empty_array():
    b = hlcy.Builder(box_size=[20.0, 20.0, 20.0])
    b.add_template("e", np.zeros((0, 3)), [], [])
    b.add_molecule_smiles("e", 3)
    assert b.build().n_atoms == 0


def test_add_template_bond_out_of_range_stores_nothing():
    b = hlcy.Builder(box_size=[20.0, 20.0, 20.0])
    with pytest.raises(ValueError):
        b.add_template("w", WATER_XYZ, ["O", "H", "H"], [(0, 3, 1.0)])
    b.add_molecule_smiles("w", 1)
    with pytest.raises(RuntimeError, match="^Build failed: No template"):
        b.build()


@pytest.mark.parametrize("positions, elements", [(WATER_XYZ[:, :2], ["O", "H", "H"]), (WATER_XYZ, ["O", "H"])])
def test_add_template_short_rows_or_elements_are_internal_failures(positions, elements):
    b = hlcy.Builder(box_size=[20.0, 20.0, 20.0])
    with pytest.raises(hlcy.PanicException):
        b.add_template("w", np.ascontiguousarray(positions), elements, WATER_BONDS)
    b.add_molecule_smiles("w", 1)
    with pytest.raises(RuntimeError, match="^Build failed: No template"):
        b.build()


def test_add_template_elements_must_not_be_a_str():
    with pytest.raises(TypeError, match="^argument 'elements': "):
        hlcy.Builder().add_template("w", WATER_XYZ, "OHH", WATER_BONDS)


def test_add_polymer_resolves_indices_like_from_polymer():
    b = hlcy.Builder(box_size=[40.0, 40.0, 40.0])
    b.add_polymer("pe", 3, 10, "*CC*")
    s = b.build()
    chain = hlcy.Molecule.from_polymer(hlcy.Molecule.from_smiles("*CC*"), 10)
    assert s.n_atoms == 3 * chain.n_atoms
    assert "R" not in s.get_elements()


@pytest.mark.parametrize("smiles, head, tail", [("*CCO", 0, 2), ("*CC(C)O", 0, 1), ("*CC(C)O", None, 1)])
def test_a_second_build_resolves_the_same_polymer(smiles, head, tail):
    # the positions given count heavy atoms; the single wildcard atom before them is not one
    b = hlcy.Builder(box_size=[40.0, 40.0, 40.0])
    b.add_polymer("p", 1, 3, smiles, head=head, tail=tail)
    first = b.build()
    second = b.build()
    assert second.get_bonds() == first.get_bonds()
    assert second.get_elements() == first.get_elements()


def test_add_polymer_tacticity_text_is_checked():
    b = hlcy.Builder(box_size=[40.0, 40.0, 40.0])
    with pytest.raises(ValueError, match='^Unknown tacticity "Atactic": '):
        b.add_polymer("pe", 1, 4, "*CC*", tacticity="Atactic")
    b.add_polymer("pe", 1, 4, "*CC*", tacticity="atactic")
    chain = hlcy.Molecule.from_polymer(hlcy.Molecule.from_smiles("*CC*"), 4)
    assert b.build().n_atoms == chain.n_atoms


def test_add_molecule_copies_and_shares_by_name():
    b = hlcy.Builder(box_size=[30.0, 30.0, 30.0])
    first = hlcy.Molecule.from_smiles("O", "X")
    second = hlcy.Molecule.from_smiles("CO", "X")
    b.add_molecule(first, 2)
    b.add_molecule(first, 1)  # the same molecule again shares its template
    with pytest.raises(ValueError, match='^A different molecule is already named "X"'):
        b.add_molecule(second, 3)
    s = b.build()
    assert s.n_atoms == (2 + 1) * first.n_atoms


def test_add_molecule_wants_a_molecule():
    with pytest.raises(TypeError, match="^argument 'molecule': "):
        hlcy.Builder().add_molecule("O", 1)
    with pytest.raises(OverflowError):
        hlcy.Builder().add_molecule(hlcy.Molecule.from_smiles("O"), -1)


def test_load_recipe_replaces_components_keeps_templates(tmp_path):
    b = hlcy.Builder(box_size=[20.0, 20.0, 20.0])
    b.add_template("eth", WATER_XYZ, ["O", "H", "H"], WATER_BONDS)
    b.add_molecule_smiles("other", 5, "C")
    b.load_recipe(write_recipe(tmp_path, name="eth", smiles="CCO", count=4))
    s = b.build()
    # the registered template wins over the recipe's SMILES, and "other" is gone
    assert s.n_atoms == 4 * 3
    assert s.cell[0][0] == 25.0


def test_load_recipe_errors(tmp_path):
    b = hlcy.Builder()
    with pytest.raises(RuntimeError) as e:
        b.load_recipe(str(tmp_path / "missing.yaml"))
    assert str(e.value).startswith("Failed to load recipe: Failed to read recipe file: ")
    assert "\n" not in str(e.value)  # the cause is not shown


def test_build_smiles_error_names_the_component():
    b = hlcy.Builder(box_size=[20.0, 20.0, 20.0])
    b.add_molecule_smiles("bad", 1, "C1CC")
    with pytest.raises(RuntimeError, match="^Failed to parse SMILES for bad: "):
        b.build()


def test_relax_changes_the_stored_system_only(capfd):
    b = hlcy.Builder(box_size=[15.0, 15.0, 15.0])
    b.add_molecule_smiles("w", 8, "O")
    built = b.build()
    before = built.get_positions().copy()
    capfd.readouterr()
    b.relax(steps=20)
    assert "Optimization Finished" in capfd.readouterr().out
    assert np.array_equal(built.get_positions(), before)
    after = b.get_system().get_positions()
    assert not np.array_equal(after, before)
    # the stored system was unwrapped: every O-H bond is short
    s = b.get_system()
    for a, c, _ in s.get_bonds():
        assert np.linalg.norm(after[a] - after[c]) < 2.0
    b.relax(steps=5, verbose=False)
    assert capfd.readouterr().out == ""


def test_add_template_positions_are_read_before_python_code_can_resize_them():
    xyz = np.array([[0.0, 0.0, 0.0], [6.0, 0.0, 0.0], [12.0, 0.0, 0.0]])
    pos = xyz.copy()

    class Elements:  # a sequence whose reading resizes the array and reuses the memory it freed
        def __len__(self):
            return 3

        def __getitem__(self, i):
            if i >= 3:
                raise IndexError
            if i == 0:
                pos.resize((1, 3), refcheck=False)
                Elements.junk = [np.full((3, 3), 777.0) for _ in range(200)]
            return "Ar"

    def distances(positions, elements):
        b = hlcy.Builder(box_size=[60.0, 60.0, 60.0])
        b.add_template("ar3", positions, elements, [])
        b.add_molecule_smiles("ar3", 1)
        return b.build().get_all_distances()  # a rigid placement keeps the template's distances

    assert np.allclose(distances(pos, Elements()), distances(xyz, ["Ar"] * 3), rtol=0, atol=1e-9)

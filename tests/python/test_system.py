"""The System class: reading and writing MOL2, geometry queries, wrap/unwrap/stack, ASE output."""
import math

import numpy as np
import pytest

import hlcy
from conftest import WATER, WATER_BONDS, mol2_text


# ---- from_file and to_file ----


@pytest.mark.parametrize(
    "name, fmt",
    [("w.mol2", None), ("w.MOL2", None), ("w.txt", "MOL2"), ("w.txt", "mol2"), ("dir.d/w.Mol2", None)],
)
def test_from_file_reads_mol2(tmp_path, name, fmt):
    p = tmp_path / name
    p.parent.mkdir(exist_ok=True)
    p.write_text(mol2_text(WATER, WATER_BONDS))
    s = hlcy.System.from_file(str(p), fmt)
    assert s.n_atoms == 3
    assert s.get_positions().shape == (3, 3)
    d = s.get_all_distances()
    assert d.shape == (3, 3) and list(np.diag(d)) == [0.0, 0.0, 0.0]
    assert s.get_elements() == ["O", "H", "H"]
    assert s.get_charges() == [-0.8, 0.4, 0.4]
    assert s.get_bonds() == [(0, 1, 1.0), (0, 2, 1.0)]
    # CRYSIN gives lengths and angles: cos(90°) leaves round-off off the diagonal
    assert np.allclose(s.cell, np.eye(3) * 10.0, atol=1e-12)


@pytest.mark.parametrize("name, fmt", [("w.txt", None), ("w.mol2", ".mol2"), ("w", None), ("w.mol", None)])
def test_from_file_other_kinds(tmp_path, name, fmt):
    p = tmp_path / name
    p.write_text(mol2_text(WATER))
    with pytest.raises(ValueError) as e:
        hlcy.System.from_file(str(p), fmt)
    assert str(e.value) == "Only .mol2 is supported for System.from_file currently"


def test_from_file_missing_file_fails_before_the_kind(tmp_path):
    with pytest.raises(OSError) as e:
        hlcy.System.from_file(str(tmp_path / "missing.xyz"))
    assert str(e.value).startswith("Failed to read file: No such file or directory")


def test_from_file_bad_mol2(tmp_path):
    p = tmp_path / "bad.mol2"
    p.write_text("@<TRIPOS>ATOM\n1 C1 x 0.0 0.0 C 1 RES 0.0\n")
    with pytest.raises(RuntimeError) as e:
        hlcy.System.from_file(str(p))
    assert str(e.value).startswith("Failed to parse MOL2 as system: ")


def test_to_file_round_trip(water, tmp_path):
    p = tmp_path / "out.MOL2"
    assert water.to_file(str(p)) is None
    text = p.read_text()
    assert "@<TRIPOS>CRYSIN" in text
    back = hlcy.System.from_file(str(p))
    assert back.n_atoms == 3
    assert np.allclose(back.get_positions(), water.get_positions(), atol=1e-4)
    assert back.get_bonds() == water.get_bonds()
    assert np.allclose(back.cell, water.cell, atol=1e-12)


@pytest.mark.parametrize("name", ["out", ".mol2", "out.mol", "out.pdb"])
def test_to_file_other_extensions_write_nothing(water, tmp_path, name):
    p = tmp_path / name
    with pytest.raises(ValueError) as e:
        water.to_file(str(p))
    assert str(e.value) == "Only .mol2 is supported for to_file currently"
    assert not p.exists()


@pytest.mark.parametrize("name", ["no/such/dir.mol2", "dir.mol2/.", "dir.mol2/./"])
def test_to_file_unwritable(water, tmp_path, name):
    (tmp_path / "dir.mol2").mkdir()
    with pytest.raises(OSError) as e:
        water.to_file(f"{tmp_path}/{name}")
    assert str(e.value).startswith("Failed to write file: ")


# ---- geometry ----


@pytest.fixture
def pair(make_system):
    return make_system([("C", 0.5, 0.0, 0.0), ("C", 9.5, 0.0, 0.0)])


def test_distances_with_and_without_minimum_image(pair):
    assert pair.get_all_distances()[0, 1] == pytest.approx(9.0)
    assert pair.get_all_distances(mic=True)[0, 1] == pytest.approx(1.0)
    d = pair.get_all_distances(True)
    assert d[0, 1] == d[1, 0]


@pytest.mark.parametrize(
    "cutoff, expected",
    [
        (1.5, [(0, 1)]),
        pytest.param(
            1.0, [], marks=pytest.mark.xfail(reason="the core neighbour search finds 0.9999999999999998 where "
                                              "the distance matrix has 1.0", strict=False)
        ),
    ],
)
def test_neighbor_list(pair, cutoff, expected):
    nl = pair.get_neighbor_list(cutoff)
    assert [(i, j) for i, j, _ in nl] == expected
    for _, _, d in nl:
        assert d == pytest.approx(1.0)
        assert isinstance(d, float)


def test_neighbor_list_refuses_a_negative_cutoff(pair):
    with pytest.raises(ValueError, match="^Cutoff must be a distance of 0 Å or more, got -1.5$"):
        pair.get_neighbor_list(-1.5)


def test_neighbor_list_sorted_and_against_all_pairs(make_system):
    rng = np.random.default_rng(7)
    atoms = [("O", *xyz) for xyz in rng.random((40, 3)) * 10.0]
    s = make_system(atoms)
    nl = s.get_neighbor_list(3.0)
    assert nl == sorted(nl)
    d = s.get_all_distances(mic=True)
    brute = [(i, j) for i in range(40) for j in range(i + 1, 40) if d[i, j] < 3.0]
    assert [(i, j) for i, j, _ in nl] == brute


def test_center_of_mass_uses_stored_positions(pair):
    assert pair.get_center_of_mass() == pytest.approx([5.0, 0.0, 0.0])


def test_mass_volume_density(water):
    assert water.get_total_mass() == pytest.approx(18.015)
    assert water.get_volume() == pytest.approx(1000.0)
    assert water.get_density() == pytest.approx(18.015 / (1000.0 * 0.602214076))


def test_angles(make_system):
    s = make_system([("H", 1.0, 0.0, 0.0), ("O", 0.0, 0.0, 0.0), ("H", 0.0, 1.0, 0.0), ("H", -1.0, 0.0, 0.0)])
    assert s.get_angles([[0, 1, 2], (0, 1, 3)]) == pytest.approx([90.0, 180.0])
    assert s.get_angles([]) == []
    with pytest.raises(ValueError):
        s.get_angles([[0, 1]])
    with pytest.raises(TypeError, match="^argument 'indices': "):
        s.get_angles("012")


@pytest.mark.parametrize("last, expected", [((0, 1, 1), -90.0), ((0, -1, 1), 90.0), ((1, 0, 1), 0.0), ((-1, 0, 1), 180.0)])
def test_dihedrals(make_system, last, expected):
    s = make_system([("C", 1, 0, 0), ("C", 0, 0, 0), ("C", 0, 0, 1), ("C", *last)])
    assert s.get_dihedrals([[0, 1, 2, 3]]) == pytest.approx([expected])


def test_out_of_range_index_is_an_internal_failure(make_system):
    s = make_system(WATER[:2])
    with pytest.raises(hlcy.PanicException):
        s.get_angles([[0, 1, 2]])
    with pytest.raises(hlcy.PanicException):
        s.get_dihedrals([[0, 1, 0, 2]])


def test_empty_system(make_system):
    s = make_system([])
    assert s.n_atoms == 0
    assert s.get_all_distances().shape == (0, 0)
    assert s.get_positions().shape == (0, 3)
    assert s.get_neighbor_list(3.0) == []
    assert s.get_total_mass() == 0.0
    assert s.get_center_of_mass() == [0.0, 0.0, 0.0]
    assert s.get_density() == 0.0


def test_queries_leave_the_system_unchanged(water):
    before = water.get_positions().copy()
    water.get_all_distances(True)
    water.get_neighbor_list(5.0)
    water.get_center_of_mass()
    assert np.array_equal(water.get_positions(), before)


def test_positions_are_a_fresh_c_ordered_copy(water):
    p = water.get_positions()
    assert p.dtype == np.float64 and p.flags["C_CONTIGUOUS"] and p.flags["OWNDATA"]
    p[:] = 0.0
    assert water.get_positions()[1, 0] == pytest.approx(0.9572)


# ---- wrap, unwrap, stack ----


def test_wrap_and_unwrap(make_system):
    # a bond across the boundary: 0.5 and 9.5 along x are neighbours through the face
    s = make_system([("C", 10.5, 0.0, 0.0), ("C", 9.5, 0.0, 0.0)], [(0, 1, 1)])
    s.wrap()
    assert s.get_positions()[:, 0] == pytest.approx([0.5, 9.5])
    s.unwrap()
    p = s.get_positions()
    assert abs(p[1, 0] - p[0, 0]) == pytest.approx(1.0)
    assert s.get_bonds() == [(0, 1, 1.0)]
    assert s.cell[0][0] == 10.0


def test_stack_along_x(make_system):
    a = make_system(WATER, WATER_BONDS)
    b = make_system(WATER[:2], [(0, 1, 1)])
    a.stack(b, 0)
    assert a.n_atoms == 5
    assert np.allclose(a.cell, [[20.0, 0.0, 0.0], [0.0, 10.0, 0.0], [0.0, 0.0, 10.0]], atol=1e-12)
    assert a.get_bonds() == [(0, 1, 1.0), (0, 2, 1.0), (3, 4, 1.0)]
    assert a.get_positions()[3, 0] == pytest.approx(10.0)
    assert b.n_atoms == 2  # the other system is not changed


def test_stack_invalid_axis_changes_nothing(make_system):
    a = make_system(WATER, WATER_BONDS)
    b = make_system(WATER[:2])
    with pytest.raises(RuntimeError) as e:
        a.stack(b, 3)
    assert str(e.value) == "Invalid axis"
    assert a.n_atoms == 3 and a.cell[0][0] == 10.0 and len(a.get_bonds()) == 2


# ---- ASE ----


def test_to_ase(make_system):
    ase = pytest.importorskip("ase")
    s = make_system([("CL", 0.0, 0.0, 0.0), ("c", 1.0, 0.0, 0.0), ("Na", 2.0, 0.0, 0.0)])
    a = s.to_ase()
    assert isinstance(a, ase.Atoms)
    assert a.get_chemical_symbols() == ["Cl", "C", "Na"]
    assert all(a.pbc)
    assert np.allclose(a.get_cell()[:], np.eye(3) * 10.0)
    assert np.allclose(a.get_positions(), s.get_positions())


def test_from_ase_round_trip():
    ase = pytest.importorskip("ase")
    a = ase.Atoms("H2O", positions=[[0, 0, 0], [1, 0, 0], [0, 1, 0]], cell=[[10, 0, 0], [1, 9, 0], [0, 0, 8]], pbc=True)
    s = hlcy.from_ase(a)
    assert s.cell == [[10.0, 0.0, 0.0], [1.0, 9.0, 0.0], [0.0, 0.0, 8.0]]
    assert s.get_elements() == ["H", "H", "O"]
    back = s.to_ase()
    assert np.allclose(back.get_positions(), a.get_positions())
    assert math.isclose(back.get_volume(), s.get_volume())


def test_to_ase_without_ase(water, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "ase", None)  # makes "import ase" fail
    with pytest.raises(ImportError) as e:
        water.to_ase()
    assert str(e.value) == "The 'ase' library is required for to_ase(). Please install it via 'pip install ase'."


def test_trajectory_input_without_ase(water, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "ase", None)
    # a System needs no ASE; anything else surfaces the interpreter's own import error
    assert hlcy.compute_msd(water, "type 0")["msd"].tolist() == [0.0]
    with pytest.raises(ImportError) as e:
        hlcy.compute_rdf([], "type 0")
    assert "ase" in str(e.value)
    with pytest.raises(ImportError):
        hlcy.from_ase((1, 2))


# ---- relax and charges ----


def test_relax_defaults_log_and_unwrap(water, capfd):
    # one hydrogen lies at negative x: the relaxation wraps it to the far face, unwrap brings it back
    assert water.relax() is None
    out = capfd.readouterr().out
    assert "Max Iter:  1000 " in out and "Threshold: 1.0000 " in out
    p = water.get_positions()
    for a, b, _ in water.get_bonds():
        assert np.linalg.norm(p[a] - p[b]) < 2.0
    assert water.get_bonds() == [(0, 1, 1.0), (0, 2, 1.0)]
    assert water.get_charges() == [-0.8, 0.4, 0.4]
    assert water.n_atoms == 3 and water.cell[0][0] == 10.0


def test_relax_quiet_and_argument_conventions(water, capfd):
    water.relax(steps=5, threshold=None, verbose=False)
    assert capfd.readouterr().out == ""
    with pytest.raises(TypeError, match="^argument 'verbose': "):
        water.relax(verbose=None)
    with pytest.raises(OverflowError):
        water.relax(steps=-1)


def test_assign_partial_charges_of_a_system(water):
    water.assign_partial_charges()
    q = water.get_charges()
    assert q != [-0.8, 0.4, 0.4]
    assert sum(q) == pytest.approx(0.0, abs=1e-9)
    assert q[0] < 0 < q[1]


@pytest.mark.parametrize("change", [lambda s: s.wrap(), lambda s: s.unwrap(), lambda s: s.relax(verbose=False)])
def test_a_singular_cell_refuses_changes_and_keeps_the_atoms(make_system, change):
    # a cell of volume 0 has no inverse: wrapping into it would make every position NaN
    s = make_system(WATER, WATER_BONDS, cell=(0.0, 0.0, 0.0))
    before = s.get_positions().copy()
    with pytest.raises(ValueError) as e:
        change(s)
    assert str(e.value) == "The cell is singular (volume 0): positions cannot be wrapped into it"
    assert np.array_equal(s.get_positions(), before)


def test_a_singular_cell_without_bonds_still_unwraps(make_system):
    s = make_system(WATER, cell=(0.0, 0.0, 0.0))
    s.unwrap()  # nothing is bonded, so nothing moves
    assert s.get_positions()[2, 0] == pytest.approx(-0.24)


WATER_XYZ = [[0.0, 0.0, 0.0], [0.9572, 0.0, 0.0], [-0.24, 0.9266, 0.0]]


def test_a_system_without_a_cell_has_plain_distances_and_neighbours():
    # a non-periodic ase.Atoms has a cell of all zeros: no periodicity, not NaN and no empty list
    ase = pytest.importorskip("ase")
    atoms = ase.Atoms("OH2", positions=WATER_XYZ)
    s = hlcy.from_ase(atoms)
    plain = s.get_all_distances(mic=False)
    assert np.array_equal(s.get_all_distances(mic=True), plain)
    assert np.allclose(plain, atoms.get_all_distances(), atol=1e-12)
    pairs = s.get_neighbor_list(1.2)
    assert [(i, j) for i, j, _ in pairs] == [(0, 1), (0, 2)]
    assert [d for _, _, d in pairs] == pytest.approx([0.9572, math.hypot(0.24, 0.9266)])
    assert s.get_angles([(1, 0, 2)], mic=True) == s.get_angles([(1, 0, 2)], mic=False)


@pytest.mark.parametrize(
    "query",
    [
        lambda s: s.get_all_distances(mic=True),
        lambda s: s.get_neighbor_list(1.2),
        lambda s: s.get_angles([(1, 0, 2)], mic=True),
        lambda s: s.get_dihedrals([(1, 0, 2, 1)], mic=True),
    ],
)
def test_the_minimum_image_refuses_a_singular_cell_that_is_not_zero(query):
    ase = pytest.importorskip("ase")
    atoms = ase.Atoms("OH2", positions=WATER_XYZ, cell=[[10, 0, 0], [10, 0, 0], [0, 0, 10]], pbc=True)
    s = hlcy.from_ase(atoms)
    with pytest.raises(ValueError) as e:
        query(s)
    assert str(e.value) == "The cell is singular (volume 0): positions cannot be wrapped into it"
    assert s.get_all_distances(mic=False)[0, 1] == pytest.approx(0.9572)

"""The module functions: RDF and MSD of Python trajectories, build_system, from_ase and the two
commands run from an argument vector."""
import os

import numpy as np
import pytest

import hlcy
from conftest import DATA, WATER, WATER_BONDS



class Frame:
    """Any object with the three methods serves as a list item (only a list is examined)."""

    def __init__(self, positions, cell, symbols):
        self.positions, self.cell, self.symbols = positions, np.asarray(cell, dtype=float), symbols

    def get_positions(self):
        return self.positions

    def get_cell(self):
        return self.cell

    def get_chemical_symbols(self):
        return self.symbols


@pytest.fixture
def gas(make_system):
    rng = np.random.default_rng(3)
    return make_system([("Ar", *xyz) for xyz in rng.random((10, 3)) * 10.0])


def test_rdf_defaults(gas):
    r, g = hlcy.compute_rdf(gas, "type 0")
    assert isinstance(r, np.ndarray) and r.dtype == np.float64 and r.shape == (200,) and g.shape == (200,)
    assert r[0] == pytest.approx(0.025) and r[-1] == pytest.approx(9.975)
    assert np.allclose(np.diff(r), 0.05)
    assert g.sum() > 0


def test_rdf_every_python_atom_has_type_0(gas):
    _, g = hlcy.compute_rdf(gas, "type 1")
    assert not g.any()


def test_rdf_no_bins(gas):
    r, g = hlcy.compute_rdf(gas, "type 0", n_bins=0)
    assert r.shape == (0,) and g.shape == (0,)


def test_rdf_against_all_pairs_count(gas):
    # the histogram counts ordered pairs under the minimum image
    r_max, n_bins = 5.0, 10
    r, g = hlcy.compute_rdf(gas, "type 0", r_max, n_bins)
    d = gas.get_all_distances(mic=True)
    pairs = d[~np.eye(10, dtype=bool)]
    counts, _ = np.histogram(pairs, bins=n_bins, range=(0.0, r_max))
    shell = 4.0 / 3.0 * np.pi * ((r + 0.25) ** 3 - (r - 0.25) ** 3)
    expected = counts / (10 * (10 / 1000.0) * shell)
    assert g == pytest.approx(expected, rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("query", ["index 10 with index 0", "index 0 with index 10"])
def test_rdf_index_out_of_bounds(gas, query):
    with pytest.raises(ValueError) as e:
        hlcy.compute_rdf(gas, query)
    assert str(e.value) == "Index 10 is out of bounds for system with 10 atoms"


def test_msd_index_out_of_bounds(gas):
    with pytest.raises(ValueError) as e:
        hlcy.compute_msd(gas, "index 10")
    assert str(e.value) == "Index 10 is out of bounds for system with 10 atoms"


@pytest.mark.parametrize("query, message", [("type", "Missing type ID"), ("element", "Missing element name")])
def test_query_errors_are_value_errors(gas, query, message):
    with pytest.raises(ValueError) as e:
        hlcy.compute_rdf(gas, query)
    assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        hlcy.compute_msd(gas, query)
    assert str(e.value) == message


def test_msd_of_one_system(gas):
    out = hlcy.compute_msd(gas, "type 0")
    assert list(out) == ["time", "msd"]
    assert out["time"].tolist() == [0.0] and out["msd"].tolist() == [0.0]


def test_msd_of_moving_frames():
    # one atom moving 0.5 Å per frame along x: MSD(τ) = (0.5 τ)²
    frames = [Frame(np.array([[1.0 + 0.5 * f, 2.0, 2.0]]), np.eye(3) * 20.0, ["Ar"]) for f in range(5)]
    out = hlcy.compute_msd(frames, "type 0", dt=2.0)
    assert out["time"].tolist() == [0.0, 2.0, 4.0, 6.0, 8.0]
    assert out["msd"] == pytest.approx([(0.5 * t) ** 2 for t in range(5)])
    assert hlcy.compute_msd(frames, "type 0", max_lag=2)["time"].tolist() == [0.0, 1.0, 2.0]


@pytest.mark.parametrize("max_lag", [0, 40])
def test_msd_of_a_long_walk_far_from_the_origin(max_lag):
    # every lag of 800 frames (summed by FFT) and the first 40 (summed directly) agree with the
    # plain average over origins and atoms, also with the coordinates near 10⁴ Å
    rng = np.random.default_rng(14)
    walk = 1.0e4 + np.cumsum(rng.normal(0.0, 0.3, size=(800, 4, 3)), axis=0)
    frames = [Frame(walk[f], np.eye(3) * 100.0, ["Ar"] * 4) for f in range(len(walk))]
    out = hlcy.compute_msd(frames, "type 0", max_lag=max_lag)
    lags = len(walk) if max_lag == 0 else max_lag + 1
    want = [0.0] + [float(np.mean(np.sum((walk[tau:] - walk[:-tau]) ** 2, axis=2))) for tau in range(1, lags)]
    assert out["msd"][0] == 0.0
    assert out["msd"].tolist() == pytest.approx(want, rel=1e-9)


def test_msd_of_frames_wrapped_in_a_tilted_cell():
    # One atom moving steadily through a tilted cell, wrapped into it in lattice coordinates as a
    # simulation writes it: the crossings of the tilted faces are undone, MSD(τ) = |v|² τ².
    cell = np.array([[10.0, 0.0, 0.0], [4.0, 10.0, 0.0], [-3.0, 2.0, 10.0]])
    step = np.array([0.3, -0.2, 0.35])  # lattice coordinates per frame
    frames = [Frame(np.array([np.mod(0.1 + step * f, 1.0) @ cell]), cell, ["Ar"]) for f in range(12)]
    out = hlcy.compute_msd(frames, "type 0")
    v2 = float(np.sum((step @ cell) ** 2))
    assert out["msd"] == pytest.approx([v2 * t * t for t in range(12)], rel=1e-9, abs=1e-9)


def test_cells_of_three_and_six_numbers():
    pos = np.array([[0.5, 0.0, 0.0], [9.5, 0.0, 0.0]])
    diag = [Frame(pos, [10.0, 10.0, 10.0], ["Ar", "Ar"])]
    _, g = hlcy.compute_rdf(diag, "type 0", r_max=5.0, n_bins=5)
    assert g[1] > 0  # the pair is 1 Å apart through the face: the 3 numbers made a cell
    six = [Frame(pos, [10.0, 10.0, 10.0, 0.0, 0.0, 0.0], ["Ar", "Ar"])]
    _, g = hlcy.compute_rdf(six, "type 0", r_max=5.0, n_bins=5)
    assert not g.any()


def test_sequence_positions_are_read_too():
    frames = [Frame([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]], np.eye(3).ravel() * 10.0, ["Ar", "Ar"])]
    _, g = hlcy.compute_rdf(frames, "type 0", r_max=2.0, n_bins=2)
    assert g[1] > 0 and g[0] == 0


@pytest.mark.parametrize("fn", [hlcy.compute_rdf, hlcy.compute_msd])
def test_no_frames(fn):
    pytest.importorskip("ase")
    with pytest.raises(ValueError, match="no frames"):
        fn([], "type 0")


@pytest.mark.parametrize("fn", [hlcy.compute_rdf, hlcy.compute_msd])
def test_frame_with_fewer_atoms(fn):
    frames = [Frame(np.zeros((3, 3)), np.eye(3) * 10, ["A"] * 3), Frame(np.zeros((2, 3)), np.eye(3) * 10, ["A"] * 2)]
    with pytest.raises(ValueError) as e:
        fn(frames, "type 0")
    assert str(e.value) == "Frame 1 has 2 atoms, fewer than the 3 of the first frame"


@pytest.mark.parametrize("positions", [np.zeros((3, 2)), [[0.0, 0.0, 0.0], [0.0, 0.0]]])
@pytest.mark.parametrize("fn", [hlcy.compute_rdf, hlcy.compute_msd])
def test_atom_with_fewer_than_three_coordinates(fn, positions):
    frames = [Frame(positions, np.eye(3) * 10, ["A"] * len(positions))]
    with pytest.raises(ValueError, match="fewer than 3 coordinates"):
        fn(frames, "type 0")


def test_bad_method_results_are_conversion_errors():
    with pytest.raises(TypeError):
        hlcy.compute_rdf([Frame("not rows", np.eye(3), ["A"])], "type 0")
    with pytest.raises(TypeError):
        hlcy.compute_rdf([Frame([[0.0, "x", 0.0]], np.eye(3), ["A"])], "type 0")


def test_exceptions_of_the_methods_pass_unchanged():
    class Broken(Frame):
        def get_cell(self):
            raise KeyError("no cell")

    with pytest.raises(KeyError):
        hlcy.compute_rdf([Broken(np.zeros((1, 3)), np.eye(3), ["A"])], "type 0")


def test_input_of_the_wrong_kind(gas):
    pytest.importorskip("ase")
    with pytest.raises(TypeError) as e:
        hlcy.compute_rdf((gas,), "type 0")
    assert str(e.value) == "Input must be a System, ASE Atoms, or List[Atoms]"


def test_ase_inputs():
    ase = pytest.importorskip("ase")
    rng = np.random.default_rng(5)
    frames = [ase.Atoms("Ar10", positions=rng.random((10, 3)) * 10, cell=[10, 10, 10], pbc=True) for _ in range(5)]
    out = hlcy.compute_msd(frames, "element Ar", dt=2.0)
    assert out["time"].tolist() == [0.0, 2.0, 4.0, 6.0, 8.0]
    r, g = hlcy.compute_rdf(frames[0], "Ar with Ar")
    assert g.sum() > 0
    with pytest.raises(TypeError):
        hlcy.compute_rdf(tuple(frames), "type 0")


# ---- from_ase ----


def _walk_layouts():
    """One wrapped random walk of 6 atoms over 30 frames, with its positions laid out as arrays
    read in place, strided views, other dtypes, non-native byte order and nested lists."""
    rng = np.random.default_rng(21)
    walk = np.mod(5.0 + np.cumsum(rng.normal(0.0, 0.8, size=(30, 6, 3)), axis=0), 10.0)
    wide = np.zeros((30, 6, 5))
    wide[:, :, 1:4] = walk
    return walk, {
        "packed": [np.ascontiguousarray(p) for p in walk],
        "fortran order": [np.asfortranarray(p) for p in walk],
        "strided columns": [w[:, 1:4] for w in wide],
        "every other row": [np.repeat(p, 2, axis=0)[::2] for p in walk],
        "big endian": [p.astype(">f8") for p in walk],
        "float32": [p.astype(np.float32) for p in walk],
        "nested lists": [p.tolist() for p in walk],
    }


@pytest.mark.parametrize("layout", list(_walk_layouts()[1]))
@pytest.mark.parametrize("fn", ["msd", "rdf"])
def test_frames_read_alike_whatever_the_layout(fn, layout):
    # Every layout of the same numbers gives the same bits as the packed arrays.
    walk, layouts = _walk_layouts()
    def run(positions):
        frames = [Frame(p, np.eye(3) * 10.0, ["Ar"] * 6) for p in positions]
        if fn == "msd":
            return hlcy.compute_msd(frames, "type 0", dt=0.5)["msd"]
        return hlcy.compute_rdf(frames, "type 0", r_max=4.0, n_bins=20)[1]
    if layout == "float32":
        walk = walk.astype(np.float32).astype(np.float64)
    want = run([np.ascontiguousarray(p) for p in walk])
    assert run(layouts[layout]).tobytes() == want.tobytes()


def test_ase_frames_read_from_their_arrays_as_get_positions_gives_them():
    ase = pytest.importorskip("ase")
    rng = np.random.default_rng(8)
    walk = np.cumsum(rng.normal(0.0, 0.5, size=(40, 5, 3)), axis=0) + 20.0
    atoms = [ase.Atoms("Ar5", positions=p, cell=[40.0] * 3, pbc=True) for p in walk]
    plain = [Frame(a.get_positions(), a.get_cell(), a.get_chemical_symbols()) for a in atoms]
    assert hlcy.compute_msd(atoms, "type 0")["msd"].tobytes() == hlcy.compute_msd(plain, "type 0")["msd"].tobytes()
    rdf = hlcy.compute_rdf(atoms, "type 0", r_max=5.0, n_bins=10)[1]
    assert rdf.tobytes() == hlcy.compute_rdf(plain, "type 0", r_max=5.0, n_bins=10)[1].tobytes()
    # The frames are only read: their arrays stay as they were.
    assert all(np.array_equal(a.positions, p) for a, p in zip(atoms, walk))


def test_an_overridden_get_positions_is_what_is_read():
    ase = pytest.importorskip("ase")

    class Shifted(ase.Atoms):
        def get_positions(self, wrap=False):
            return super().get_positions(wrap) + np.array([0.5 * self.info["f"], 0.0, 0.0])

    frames = []
    for f in range(4):
        a = Shifted("Ar", positions=[[1.0, 1.0, 1.0]], cell=[20.0] * 3, pbc=True)
        a.info["f"] = f
        frames.append(a)
    assert hlcy.compute_msd(frames, "type 0")["msd"] == pytest.approx([(0.5 * t) ** 2 for t in range(4)])
    # one object's own get_positions as well
    one = ase.Atoms("Ar", positions=[[1.0, 1.0, 1.0]], cell=[20.0] * 3, pbc=True)
    one.get_positions = lambda wrap=False: np.array([[3.0, 1.0, 1.0]])
    moved = ase.Atoms("Ar", positions=[[1.0, 1.0, 1.0]], cell=[20.0] * 3, pbc=True)
    assert hlcy.compute_msd([moved, one], "type 0")["msd"].tolist() == [0.0, 4.0]


def test_ase_cells_read_from_their_arrays_as_get_cell_gives_them():
    ase = pytest.importorskip("ase")
    rng = np.random.default_rng(9)
    h0 = np.array([[8.0, 0.0, 0.0], [2.5, 7.0, 0.0], [-1.5, 1.0, 9.0]])
    walk = np.cumsum(rng.normal(0.0, 0.9, size=(60, 7, 3)), axis=0)
    atoms = []
    for f, p in enumerate(walk):
        h = h0 * (1.0 + 0.01 * np.sin(f))  # a tilted cell that breathes, the walk wrapped into it
        atoms.append(ase.Atoms("Ar7", positions=np.mod(p @ np.linalg.inv(h), 1.0) @ h, cell=h, pbc=True))
    plain = [Frame(a.get_positions(), a.get_cell(), a.get_chemical_symbols()) for a in atoms]
    assert hlcy.compute_msd(atoms, "type 0")["msd"].tobytes() == hlcy.compute_msd(plain, "type 0")["msd"].tobytes()
    rdf = hlcy.compute_rdf(atoms, "type 0", r_max=3.0, n_bins=10)[1]
    assert rdf.tobytes() == hlcy.compute_rdf(plain, "type 0", r_max=3.0, n_bins=10)[1].tobytes()
    assert all(np.array_equal(a.cell.array, f.cell) for a, f in zip(atoms, plain))


def test_an_overridden_get_cell_is_what_is_read():
    ase = pytest.importorskip("ase")
    from ase.cell import Cell

    class Small(ase.Atoms):
        def get_cell(self, complete=False):
            return Cell(np.eye(3) * 4.0)

    # Steps of +3 Å: in the 4 Å box get_cell gives they unwrap to steps of -1 Å, in the kept
    # 20 Å box they would stay +3 Å.
    frames = [Small("Ar", positions=[[1.0 + 3.0 * f, 1.0, 1.0]], cell=[20.0] * 3, pbc=True) for f in range(3)]
    assert hlcy.compute_msd(frames, "type 0")["msd"].tolist() == [0.0, 1.0, 4.0]
    # one object's own get_cell as well
    plain = [ase.Atoms("Ar", positions=[[1.0 + 3.0 * f, 1.0, 1.0]], cell=[20.0] * 3, pbc=True) for f in range(3)]
    assert hlcy.compute_msd(plain, "type 0")["msd"].tolist() == [0.0, 9.0, 36.0]
    # only the first step is taken in the first frame's 4 Å cell: the path 1, 0, 7
    plain[0].get_cell = lambda complete=False: Cell(np.eye(3) * 4.0)
    assert hlcy.compute_msd(plain, "type 0")["msd"].tolist() == [0.0, (1.0 + 49.0) / 2.0, 36.0]


def test_from_ase_of_a_system_copies_without_bonds(make_system):
    s = make_system(WATER, WATER_BONDS)
    c = hlcy.from_ase(s)
    assert c.get_bonds() == [] and c.get_charges() == [0.0, 0.0, 0.0]
    assert c.get_elements() == s.get_elements()
    assert np.array_equal(c.get_positions(), s.get_positions())
    assert c.cell == s.cell


def test_from_ase_empty_list():
    pytest.importorskip("ase")
    with pytest.raises(ValueError) as e:
        hlcy.from_ase([])
    assert str(e.value) == "Empty ASE object"


def test_from_ase_of_a_list_uses_the_first_frame():
    frames = [Frame(np.array([[1.0, 2.0, 3.0]]), [5.0, 6.0, 7.0], ["Na"]), Frame(np.zeros((4, 3)), [1, 1, 1], ["X"] * 4)]
    s = hlcy.from_ase(frames)
    assert s.n_atoms == 1 and s.get_elements() == ["Na"]
    assert s.cell == [[5.0, 0.0, 0.0], [0.0, 6.0, 0.0], [0.0, 0.0, 7.0]]
    assert s.get_positions().tolist() == [[1.0, 2.0, 3.0]]


def test_from_ase_of_atoms():
    ase = pytest.importorskip("ase")
    a = ase.Atoms("NaCl", positions=[[0, 0, 0], [2.8, 0, 0]], cell=[5.6, 5.6, 5.6], pbc=True)
    s = hlcy.from_ase(a)
    assert s.get_elements() == ["Na", "Cl"]
    assert s.get_total_mass() == pytest.approx(22.99 + 35.45)


# ---- build_system and the commands ----

RECIPE = """system:
  density: 0.0
  cell_shape: [20.0, 20.0, 20.0]
components:
  - name: W
    role: molecule
    input:
      smiles: O
    count: 5
"""

# The command loads template files itself (the Python builder never does).
FILE_RECIPE = """system:
  density: 0.0
  cell_shape: [20.0, 20.0, 20.0]
components:
  - name: W
    role: molecule
    input:
      file: w.mol2
    count: 5
"""


def test_build_system(tmp_path):
    p = tmp_path / "r.yaml"
    p.write_text(RECIPE)
    s = hlcy.build_system(str(p))
    assert s.n_atoms == 15 and s.cell[0][0] == 20.0


def test_build_system_errors(tmp_path):
    with pytest.raises(RuntimeError, match="^Failed to load recipe: "):
        hlcy.build_system(str(tmp_path / "missing.yaml"))
    with pytest.raises(RuntimeError, match="^Failed to load recipe: "):
        hlcy.build_system(tmp_path / "missing.yaml")  # a path-like is a path
    with pytest.raises(TypeError, match="^argument 'recipe_path': "):
        hlcy.build_system(1.5)


def test_run_build_cli(tmp_path, capfd):
    from conftest import mol2_text

    (tmp_path / "w.mol2").write_text(mol2_text(WATER, WATER_BONDS))
    p = tmp_path / "r.yaml"
    p.write_text(FILE_RECIPE)
    out = tmp_path / "out.mol2"
    assert hlcy.run_build_cli(["hlcy-build", "-r", str(p), "-o", str(out)]) is None
    assert hlcy.System.from_file(str(out)).n_atoms == 15
    assert "hlcy-build" in capfd.readouterr().out


def test_run_build_cli_error_shows_only_the_outer_message(tmp_path):
    with pytest.raises(RuntimeError) as e:
        hlcy.run_build_cli(["hlcy-build", "-r", str(tmp_path / "missing.yaml")])
    assert str(e.value).startswith("Failed to read recipe file: ")
    assert "\n" not in str(e.value)


def test_run_analyze_cli(tmp_path, capfd):
    out = tmp_path / "rdf.txt"
    dump = DATA / "traj" / "lj_atom.dump"
    assert hlcy.run_analyze_cli(["hlcy-analyze", "rdf", str(dump), "-q", "type 1", "-o", str(out)]) is None
    lines = out.read_text().splitlines()
    assert lines[0] == "# r(A) g(r)" and len(lines) == 201
    assert "Saved to" in capfd.readouterr().out


def test_run_analyze_cli_error(tmp_path):
    with pytest.raises(RuntimeError):
        hlcy.run_analyze_cli(["hlcy-analyze", "rdf", str(tmp_path / "missing.dump"), "-q", "type 1"])


@pytest.mark.parametrize("sorted_name, other_name, query", [
    # LAMMPS's wrapped and unwrapped dumps of one run in a prism: the unwrapping in the tilted cell.
    ("prism_unwrapped.dump", "prism_wrapped.dump", "type 1"),
    # The same run with atoms unsorted: atom i is the atom with the i-th smallest id in every frame.
    ("prism_wrapped.dump", "prism_unsorted.dump", "type 2"),
])
def test_run_analyze_cli_reads_tilted_and_unsorted_dumps(tmp_path, sorted_name, other_name, query):
    curves = []
    for name in (sorted_name, other_name):
        out = tmp_path / (name + ".msd")
        hlcy.run_analyze_cli(["hlcy-analyze", "msd", str(DATA / "traj" / name), "-q", query, "-o", str(out)])
        curves.append(np.loadtxt(out))
    assert curves[0].shape == (11, 2) and curves[0][-1, 1] > 0.1
    np.testing.assert_allclose(curves[1], curves[0], rtol=1e-6, atol=1e-4)


def test_run_analyze_cli_names_the_bad_line_of_a_gro_file(tmp_path):
    # One atom line is a character too wide: its coordinates do not sit in their columns.
    gro = tmp_path / "wide.gro"
    gro.write_text("w\n    2\n    1SOL     OW    1   0.100   0.200   0.300\n"
                   "    1SOL    HW1     2   0.150   0.200   0.300\n   3.0 3.0 3.0\n")
    with pytest.raises(RuntimeError, match="^Cannot read the coordinates on GRO line 4: "):
        hlcy.run_analyze_cli(["hlcy-analyze", "rdf", str(gro), "-q", "element O with element H"])


def test_command_arguments_must_be_a_sequence_of_str():
    with pytest.raises(TypeError, match="^argument 'args': "):
        hlcy.run_build_cli("hlcy-build --help")
    with pytest.raises(TypeError, match="^argument 'args': "):
        hlcy.run_analyze_cli(["hlcy-analyze", 3])

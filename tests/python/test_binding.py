"""Calling conventions shared by every class and function: argument matching and conversion,
None only where the default is None, borrowing, read-only attributes, the panic exception and the
published text signatures."""
import copy
import gc
import inspect
import os
import pathlib
import pickle
import pydoc

import numpy as np
import pytest

import hlcy
from conftest import ON_PYPY, WATER, mol2_text


def test_panic_exception_is_a_base_exception_only():
    assert issubclass(hlcy.PanicException, BaseException)
    assert not issubclass(hlcy.PanicException, Exception)
    assert hlcy.PanicException.__name__ == "PanicException"


def test_internal_failure_raises_the_panic_exception(make_system):
    s = make_system(WATER[:2])
    with pytest.raises(hlcy.PanicException):
        s.get_angles([[0, 1, 2]])
    # the object is still usable afterwards
    assert s.get_angles([]) == []


@pytest.mark.parametrize("cls", ["System"])
def test_class_without_constructor(cls):
    with pytest.raises(TypeError) as e:
        getattr(hlcy, cls)()
    assert str(e.value) == f"No constructor defined for {cls}"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: hlcy.System.from_file(), "System.from_file() missing 1 required positional argument: 'path'"),
        (lambda: hlcy.compute_rdf(), "compute_rdf() missing 2 required positional arguments: 'input' and 'query'"),
        (lambda: hlcy.System.from_file("a.mol2", None, 3), "System.from_file() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: hlcy.System.from_file("a.mol2", colour=1), "System.from_file() got an unexpected keyword argument 'colour'"),
        (lambda: hlcy.System.from_file("a.mol2", path="b.mol2"), "System.from_file() got multiple values for argument 'path'"),
        (lambda: hlcy.from_ase(1, 2), "from_ase() takes 1 positional argument but 2 were given"),
        (lambda: hlcy.Builder().build(1), "Builder.build() takes 0 positional arguments but 1 was given"),
        (lambda: hlcy.Builder().get_system(x=1), "Builder.get_system() got an unexpected keyword argument 'x'"),
    ],
)
def test_argument_matching_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_path_takes_what_os_fspath_takes(tmp_path):
    p = tmp_path / "w.mol2"
    p.write_text(mol2_text(WATER))
    assert hlcy.System.from_file(pathlib.Path(p)).n_atoms == 3
    assert hlcy.System.from_file(os.fsencode(p)).n_atoms == 3
    assert hlcy.System.from_file(str(p), None).n_atoms == 3  # None is the default of format
    with pytest.raises(TypeError, match="^argument 'path': expected str, bytes or os.PathLike object, not int$"):
        hlcy.System.from_file(7)


def test_none_only_where_the_default_is_none(water):
    with pytest.raises(TypeError) as e:
        water.get_all_distances(mic=None)
    assert str(e.value).startswith("argument 'mic': ")
    with pytest.raises(TypeError, match="^argument 'cutoff': "):
        water.get_neighbor_list(None)
    with pytest.raises(TypeError, match="^argument 'query': "):
        hlcy.compute_rdf(water, None)


@pytest.mark.parametrize("value", [True, False, np.bool_(True), np.bool_(False)])
def test_bool_accepts_python_and_numpy_booleans(water, value):
    assert water.get_all_distances(mic=value).shape == (3, 3)


@pytest.mark.parametrize("value", [1, 0, "yes", 1.0])
def test_bool_refuses_everything_else(water, value):
    with pytest.raises(TypeError, match="^argument 'mic': "):
        water.get_all_distances(mic=value)


def test_float_accepts_ints_and_float_likes(water):
    assert water.get_neighbor_list(2) == water.get_neighbor_list(2.0)
    assert water.get_neighbor_list(np.float32(2.0)) == water.get_neighbor_list(2.0)
    with pytest.raises(TypeError, match="^argument 'cutoff': "):
        water.get_neighbor_list("2.0")


def test_counts(water, make_system):
    other = make_system(WATER)
    with pytest.raises(OverflowError):
        water.stack(other, -1)
    with pytest.raises(OverflowError):
        water.stack(other, 2**64)
    with pytest.raises(TypeError, match="^argument 'axis': "):
        water.stack(other, 1.0)
    with pytest.raises(TypeError, match="^argument 'n_bins': "):
        hlcy.compute_rdf(water, "type 0", n_bins=200.0)
    water.stack(other, np.int64(1))  # a NumPy integer serves as an index
    assert water.n_atoms == 6


def test_instance_argument_of_the_wrong_class(water):
    with pytest.raises(TypeError, match="^argument 'other': "):
        water.stack("water", 0)


def test_stacking_a_system_on_itself_is_a_borrow_conflict(water):
    with pytest.raises(RuntimeError) as e:
        water.stack(water, 0)
    assert str(e.value) == "Already mutably borrowed"
    # the borrows were released
    assert water.n_atoms == 3
    water.wrap()


@pytest.mark.parametrize("name", ["n_atoms", "cell"])
def test_attributes_are_read_only(water, name):
    with pytest.raises(AttributeError):
        setattr(water, name, 1)


def test_text_signatures_of_functions():
    expected = {
        "compute_rdf": ("(input, query, r_max=10.0, n_bins=200)", "Compute RDF with smart query."),
        "compute_msd": ("(input, query, max_lag=0, dt=1.0)", "Compute MSD with smart query."),
        "from_ase": ("(atoms)", "Create a System object from an ASE Atoms object."),
        "from_rdkit": ("(mol)", "Create a System object from an RDKit Mol object."),
    }
    for name, (sig, doc) in expected.items():
        f = getattr(hlcy, name)
        assert f.__text_signature__ == sig
        assert str(inspect.signature(f)) == sig
        assert f.__doc__ == doc


def test_defaults_in_signatures_are_the_defaults_used(water):
    params = inspect.signature(hlcy.compute_rdf).parameters
    assert params["r_max"].default == 10.0 and params["n_bins"].default == 200
    r, g = hlcy.compute_rdf(water, "type 0")
    r2, g2 = hlcy.compute_rdf(water, "type 0", 10.0, 200)
    assert np.array_equal(r, r2) and np.array_equal(g, g2)


def test_static_method_signature():
    f = hlcy.System.from_file
    assert f.__text_signature__ == "(path, format=None)"
    assert str(inspect.signature(f)) == "(path, format=None)"


def test_method_signatures(water):
    # PyPy 3.9's own method descriptors publish no text signature; the module's must on both
    assert hlcy.System.get_all_distances.__text_signature__ == "($self, mic=False)"
    assert str(inspect.signature(hlcy.System.stack)) == "(self, /, other, axis)"
    assert hlcy.System.get_positions.__text_signature__ == "($self)"
    assert str(inspect.signature(water.get_all_distances)) == "(mic=False)"
    assert str(inspect.signature(water.get_positions)) == "()"
    assert str(inspect.signature(hlcy.Builder().relax)) == str(inspect.signature(hlcy.Builder.relax)).replace("self, /, ", "")


def test_methods_bind_and_call_through_the_class(water):
    assert water.get_volume() == hlcy.System.get_volume(water)
    assert water.get_all_distances(mic=True).shape == hlcy.System.get_all_distances(water, True).shape
    with pytest.raises(TypeError):
        hlcy.System.get_volume()
    with pytest.raises(TypeError, match="^System.get_all_distances\\(\\) got an unexpected keyword argument 'x'$"):
        hlcy.System.get_all_distances(water, x=1)


def test_class_docstrings_are_empty():
    assert not hlcy.System.__doc__
    assert hlcy.System.__name__ == "System"


def test_wrong_argument_leaves_object_unchanged(water, make_system):
    other = make_system(WATER)
    before = (water.get_positions().copy(), water.get_bonds(), water.cell, water.n_atoms)
    with pytest.raises(RuntimeError):
        water.stack(other, 3)
    after = (water.get_positions(), water.get_bonds(), water.cell, water.n_atoms)
    assert np.array_equal(before[0], after[0]) and before[1:] == after[1:]


@pytest.mark.parametrize(
    "call",
    [
        lambda d: hlcy.System.from_file(f"{d}/w.mol2\0.txt"),
        lambda d: hlcy.Molecule.from_file(f"{d}/w.mol2\0"),
        lambda d: hlcy.build_system(f"{d}/r.yaml\0"),
        lambda d: hlcy.run_build_cli(["hlcy-build", "-r", f"{d}/r.yaml\0x"]),
    ],
)
def test_paths_with_nul_are_refused(tmp_path, call):
    (tmp_path / "w.mol2").write_text(mol2_text(WATER))
    with pytest.raises(ValueError) as e:
        call(str(tmp_path))
    assert str(e.value) == "embedded null byte"


def test_writing_to_a_path_with_nul_writes_nothing(tmp_path):
    p = tmp_path / "w.mol2"
    p.write_text(mol2_text(WATER))
    s = hlcy.System.from_file(str(p))
    with pytest.raises(ValueError):
        s.to_file(f"{tmp_path}/out.mol2\0.mol2")
    assert sorted(x.name for x in tmp_path.iterdir()) == ["w.mol2"]


@pytest.mark.parametrize(
    "call",
    [
        lambda: hlcy.System.get_positions(3),
        lambda: hlcy.System.n_atoms.__get__(3, int),
        lambda: hlcy.System.stack(3, 3, 0),
        lambda: hlcy.Molecule.get_positions(hlcy.Builder()),
        lambda: hlcy.Builder.relax(3),
    ],
)
def test_methods_called_on_objects_of_another_class(call):
    # the interpreter checks the object's class before the native state is touched
    with pytest.raises(TypeError):
        call()


class Clears:
    """An item whose conversion empties the list holding it, as Python code run mid-call may."""

    def __init__(self, holder, value):
        self.holder, self.value = holder, value

    def __index__(self):
        self.holder.clear()
        return self.value

    __float__ = lambda self: float(self.__index__())


def test_items_converted_after_their_list_was_emptied(water):
    # every item of the list as it was at the call is converted; none is read from freed memory
    inner = []
    inner.extend([Clears(inner, 0), 1, 2])
    assert water.get_angles([inner]) == water.get_angles([[0, 1, 2]])
    outer = []
    outer.extend([[Clears(outer, 0), 1, 2], [1, 0, 2]])
    assert water.get_angles(outer) == water.get_angles([[0, 1, 2], [1, 0, 2]])
    box = []
    box.extend([Clears(box, 30), 30.0, 30.0])
    b = hlcy.Builder(box_size=box)
    b.add_template("w", np.zeros((1, 3)), ["Ar"], [])
    b.add_molecule_smiles("w", 1)
    assert b.build().cell[0][0] == 30.0


FOREIGN_USES = [
    (hlcy.Builder, lambda o: o.build()),
    (hlcy.Builder, lambda o: o.add_template("w", np.zeros((1, 3)), ["Ar"], [])),
    (hlcy.Builder, lambda o: o.set_density(1.0)),
    (hlcy.System, lambda o: o.n_atoms),
    (hlcy.System, lambda o: o.get_positions()),
    (hlcy.System, lambda o: hlcy.compute_rdf(o, "all")),
    (hlcy.Molecule, lambda o: o.name),
    (hlcy.Molecule, lambda o: o.relax(verbose=False)),
    (hlcy.Molecule, lambda o: hlcy.Builder().add_molecule(o, 1)),
]


@pytest.mark.parametrize("cls, use", FOREIGN_USES)
def test_objects_the_module_did_not_make_are_refused(cls, use):
    # CPython refuses object.__new__ itself; PyPy hands out an object whose native record was
    # never made, which used to crash the process on first use or when it was freed
    with pytest.raises(TypeError, match="is not safe|was not made by hlcy"):
        use(object.__new__(cls))
    gc.collect()


@pytest.mark.parametrize("cls", [hlcy.Builder, hlcy.System, hlcy.Molecule])
def test_classes_cannot_be_derived_from(cls):
    message = f"^type '{cls.__name__}' is not an acceptable base type$"
    with pytest.raises(TypeError, match=message):
        type("Derived", (cls,), {})
    with pytest.raises(TypeError, match=message):
        class Derived(cls):
            pass


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda s: s.get_angles([[0, 1]]), "indices"),
        (lambda s: s.get_dihedrals([[0, 1, 2, 0], [0, 1, 2]]), "indices"),
        (lambda s: hlcy.Builder().add_template("w", np.zeros((2, 3)), ["H", "H"], [(0, 1)]), "bonds"),
    ],
)
def test_length_errors_name_the_argument(water, call, name):
    with pytest.raises(ValueError) as e:
        call(water)
    assert str(e.value).startswith(f"argument '{name}': expected a sequence of length ")


@pytest.mark.parametrize("cls", [hlcy.Builder, hlcy.System, hlcy.Molecule])
def test_classes_belong_to_the_module(cls):
    assert cls.__module__ == "hlcy"
    assert getattr(hlcy, cls.__name__) is cls and cls.__qualname__ == cls.__name__
    assert inspect.getmodule(cls) is hlcy


def published(owner, name):
    """The line help() shows for a routine: its name and its signature."""
    return f"{name}{inspect.signature(getattr(owner, name))}"


FUNCTIONS = ["compute_rdf", "compute_msd", "build_system", "from_ase", "from_rdkit", "run_analyze_cli", "run_build_cli"]


def test_help_shows_every_class_method_and_function():
    text = pydoc.render_doc(hlcy, renderer=pydoc.plaintext)
    for cls in (hlcy.Builder, hlcy.System, hlcy.Molecule):
        assert f"class {cls.__name__}(builtins.object)" in text
        for name, value in vars(cls).items():
            if not name.startswith("_") and callable(value.__get__(None, cls)):
                assert published(cls, name) in text, name
    assert "Builder(box_size=None, density=None)" in text
    for name in FUNCTIONS:
        assert published(hlcy, name) in text, name


def test_help_of_a_class_shows_its_methods():
    text = pydoc.render_doc(hlcy.System, renderer=pydoc.plaintext)
    assert "class System in module hlcy" in text
    assert "get_all_distances(self, /, mic=False)" in text
    assert "from_file(path, format=None)" in text
    assert "n_atoms" in text


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, pickle.dumps])
def test_objects_are_neither_copied_nor_pickled(water, duplicate):
    # PyPy's default reduction made copy.copy(builder) an empty Builder; refused on both interpreters
    for o in (hlcy.Builder(), water):
        with pytest.raises(TypeError, match="^cannot pickle '(Builder|System)' object$"):
            duplicate(o)


def test_method_objects_cannot_be_made_by_hand(water):
    # under PyPy instance methods are the module's own descriptors; an empty one crashed when used
    kind = type(hlcy.System.__dict__["get_positions"])
    with pytest.raises(TypeError):
        kind()
    try:
        empty = object.__new__(kind)
    except TypeError:
        return  # CPython's own method descriptors refuse it here
    for use in (repr, lambda d: d.__name__, lambda d: d.__get__(water, hlcy.System), lambda d: d(water)):
        with pytest.raises(TypeError):
            use(empty)

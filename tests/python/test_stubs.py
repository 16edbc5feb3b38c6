"""The type stub shipped with the module: installed where editors and mypy find it, matching the
module's classes, methods and signatures (mypy's stubtest), and enough for mypy --strict to
accept the README tour and to know what a call returns."""
import importlib.util
import os
import pathlib
import re
import subprocess
import sys

import pytest

import hlcy

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
SITE = pathlib.Path(hlcy.__file__).resolve().parent


def has_module(name):
    try:
        return importlib.util.find_spec(name) is not None
    except ImportError:
        return False


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    """One cache for the module's mypy runs: NumPy's stubs are read once (slow under PyPy)."""
    return tmp_path_factory.mktemp("mypy-cache")


def run_mypy(tmp_path, cache, *args):
    env = dict(os.environ, MYPYPATH="")
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(cache), *args],
        capture_output=True, text=True, cwd=tmp_path, env=env, timeout=600,
    )


needs_mypy = pytest.mark.skipif(not has_module("mypy"), reason="mypy is not installed for this interpreter")


def test_the_stub_is_installed_beside_the_module_and_as_a_stub_package():
    beside = SITE / "hlcy.pyi"
    package = SITE / "hlcy-stubs"
    assert beside.is_file()
    assert (package / "__init__.pyi").read_text() == beside.read_text()
    assert (package / "py.typed").is_file()


@pytest.mark.skipif(not has_module("mypy") or not has_module("_symtable"),
                    reason="mypy's stubtest needs mypy and the interpreter's _symtable module")
def test_stubtest_finds_the_stub_and_the_module_alike(tmp_path):
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "hlcy"], capture_output=True, text=True,
                          cwd=tmp_path, env=dict(os.environ, MYPYPATH=""), timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr


@needs_mypy
def test_mypy_strict_accepts_the_readme_tour(tmp_path, mypy_cache):
    tour = re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.S)[0]
    (tmp_path / "tour.py").write_text(tour)
    done = run_mypy(tmp_path, mypy_cache, "--strict", "tour.py")
    assert done.returncode == 0, done.stdout + done.stderr


@needs_mypy
def test_mypy_knows_what_calls_return(tmp_path, mypy_cache):
    (tmp_path / "revealed.py").write_text(
        "import hlcy\n"
        'm = hlcy.Molecule.from_smiles("CCO")\n'
        "reveal_type(m)\n"
        "reveal_type(m.get_positions())\n"
        "reveal_type(hlcy.Builder(density=1.0).build().get_neighbor_list(3.0))\n"
        'reveal_type(hlcy.compute_msd([], "element O"))\n'
        "m.relax(stepz=3)\n"
    )
    done = run_mypy(tmp_path, mypy_cache, "revealed.py")
    # Line number -> what mypy said there; older versions spell builtins in full.
    said = {}
    for line in done.stdout.replace("builtins.", "").splitlines():
        match = re.match(r"revealed\.py:(\d+): (.*)", line)
        if match:
            said.setdefault(int(match.group(1)), match.group(2))
    assert said.get(3) == 'note: Revealed type is "hlcy.Molecule"', done.stdout
    assert "ndarray" in said.get(4, "") and ("float64" in said[4] or "floating[numpy._typing._64Bit]" in said[4]), done.stdout
    assert said.get(5) == 'note: Revealed type is "list[tuple[int, int, float]]"', done.stdout
    assert said.get(6, "").startswith('note: Revealed type is "dict[str, numpy.ndarray['), done.stdout
    assert 'Unexpected keyword argument "stepz"' in said.get(7, ""), done.stdout

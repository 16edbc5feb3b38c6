"""Module initialisation: one module per process, the version, the names it registers in order,
and when the worker pool is made."""
import os
import subprocess
import sys
import textwrap

import pytest

import hlcy


def test_version():
    assert hlcy.__version__ == "0.9.7"


def test_import_twice_gives_same_module():
    import importlib

    again = importlib.import_module("hlcy")
    assert again is hlcy
    assert sys.modules["hlcy"] is hlcy


def test_import_after_leaving_sys_modules_gives_same_module():
    prog = "import sys, hlcy; a = hlcy; del sys.modules['hlcy']; import hlcy; print(a is hlcy, a.System is hlcy.System)"
    out = subprocess.run([sys.executable, "-c", prog], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["True", "True"]


def test_names_in_registration_order():
    public = [n for n in vars(hlcy) if not n.startswith("__")]
    expected = ["Builder", "System", "Molecule", "compute_rdf", "compute_msd", "build_system", "from_ase",
                "from_rdkit", "run_analyze_cli", "run_build_cli"]
    assert [n for n in public if n in expected] == expected
    for name in expected:
        assert name in dir(hlcy)


def threads_after(code, env_value):
    env = {k: v for k, v in os.environ.items() if k != "HLCY_NUM_THREADS"}
    env.update(OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    if env_value is not None:
        env["HLCY_NUM_THREADS"] = env_value
    prog = textwrap.dedent(
        """
        import os
        tasks = lambda: len(os.listdir("/proc/self/task"))
        import numpy as np
        import hlcy
        print(tasks())
        """
    ) + textwrap.dedent(code)
    out = subprocess.run([sys.executable, "-c", prog], env=env, capture_output=True, text=True, check=True).stdout
    return [int(x) for x in out.split()]


PARALLEL_CALL = """
class Frame:
    def __init__(self, p): self.p = p
    def get_positions(self): return self.p
    def get_cell(self): return np.eye(3) * 20.0
    def get_chemical_symbols(self): return ["A"] * len(self.p)
frames = [Frame(np.random.default_rng(i).random((2000, 3)) * 20.0) for i in range(16)]
hlcy.compute_rdf(frames, "type 0")
print(tasks())
"""


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="one CPU: the pool has no worker threads")
def test_pool_made_at_import_without_the_variable():
    after_import, _ = threads_after(PARALLEL_CALL, None)
    assert after_import > 1


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="one CPU: the pool has no worker threads")
def test_pool_made_at_first_parallel_call_with_the_variable():
    after_import, after_call = threads_after(PARALLEL_CALL, "3")
    assert after_import == 1
    assert after_call == 3


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="one CPU: the pool has no worker threads")
def test_variable_that_is_not_a_number_still_defers_the_pool():
    after_import, _ = threads_after("print(0)", "many")
    assert after_import == 1


def test_import_with_warnings_as_errors():
    subprocess.run([sys.executable, "-W", "error", "-c", "import hlcy"], check=True)

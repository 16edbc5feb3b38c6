"""The console scripts hlcy-build and hlcy-analyze: the module's commands behind an argument
vector, errors on standard error with status 1, help and version ending the process."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import hlcy

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
BIN = pathlib.Path(sys.executable).parent


def script(name):
    path = BIN / name
    if not path.exists():
        found = shutil.which(name)
        if found is None:
            pytest.skip(f"{name} is not installed in this environment")
        path = pathlib.Path(found)
    return str(path)


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True)


def test_build_version_and_help():
    r = run(script("hlcy-build"), "--version")
    assert r.returncode == 0 and "0.9.7" in r.stdout
    r = run(script("hlcy-build"), "--help")
    assert r.returncode == 0 and "--recipe" in r.stdout


def test_build_error_goes_to_stderr_with_status_1(tmp_path):
    r = run(script("hlcy-build"), "-r", str(tmp_path / "missing.yaml"))
    assert r.returncode == 1
    assert r.stderr.startswith("Failed to read recipe file: ")
    assert "Traceback" not in r.stderr


def test_build_argument_error_has_status_2():
    r = run(script("hlcy-build"), "--no-such-option")
    assert r.returncode == 2 and r.stderr


def test_analyze_runs(tmp_path):
    out = tmp_path / "msd.txt"
    r = run(script("hlcy-analyze"), "msd", str(DATA / "traj" / "lj_atom.dump"), "-q", "type 1", "-o", str(out))
    assert r.returncode == 0, r.stderr
    assert out.read_text().splitlines()[0].startswith("#")


def test_analyze_error_goes_to_stderr_with_status_1(tmp_path):
    r = run(script("hlcy-analyze"), "rdf", str(tmp_path / "missing.dump"), "-q", "type 1")
    assert r.returncode == 1 and r.stderr.strip() and "Traceback" not in r.stderr


def test_help_from_python_ends_the_process():
    code = "import hlcy\nprint('before', flush=True)\nhlcy.run_analyze_cli(['hlcy-analyze', '--version'])\nprint('after')"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode == 0
    assert "before" in r.stdout and "after" not in r.stdout


def test_python_output_before_a_command_exit_is_kept():
    # text Python still buffers is flushed before the command may end the process
    code = "import hlcy\nprint('buffered')\nhlcy.run_build_cli(['hlcy-build', '--version'])"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode == 0
    assert r.stdout.index("buffered") < r.stdout.index("0.9.7")

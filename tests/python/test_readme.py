"""The Python tour and the shell commands in README.md run as written."""
import os
import pathlib
import re
import shlex
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_readme_tour_runs(tmp_path, monkeypatch):
    pytest.importorskip("ase")
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.S)
    assert blocks
    monkeypatch.chdir(tmp_path)
    for code in blocks:
        exec(compile(code, str(README), "exec"), {})
    assert (tmp_path / "ethanol.mol2").exists() and (tmp_path / "cell.mol2").exists()


def shell_commands():
    """The hlcy-build and hlcy-analyze lines of the README's sh blocks."""
    blocks = re.findall(r"```sh\n(.*?)```", README.read_text(), flags=re.S)
    return [line.strip() for block in blocks for line in block.splitlines() if "/hlcy-" in line]


def test_readme_commands_run(tmp_path):
    # the commands as a newcomer types them from the checkout, with this interpreter's venv
    root = README.parent
    commands = shell_commands()
    assert len(commands) == 3 and all(c.startswith(".venv/bin/hlcy-") for c in commands)
    bin_dir = pathlib.Path(sys.executable).parent
    (tmp_path / "examples").symlink_to(root / "examples")
    for command in commands:
        argv = shlex.split(command)
        argv[0] = str(bin_dir / pathlib.Path(argv[0]).name)
        subprocess.run(argv, cwd=tmp_path, check=True, capture_output=True)
    assert (tmp_path / "system.mol2").exists()
    assert (tmp_path / "rdf.dat").exists() and (tmp_path / "msd.dat").exists()


def test_readme_msd_example_uses_the_frame_spacing():
    # the example's --dt is the time between the shipped file's frames (GRO titles give t in ps)
    gro = (README.parent / "examples" / "water_traj.gro").read_text()
    times = [float(t) for t in re.findall(r"t=\s*([0-9.]+)", gro)]
    spacing_fs = round((times[1] - times[0]) * 1000.0, 6)
    (msd,) = [c for c in shell_commands() if " msd " in c]
    dt = float(shlex.split(msd)[shlex.split(msd).index("--dt") + 1])
    assert dt == spacing_fs

"""The Python tour in README.md runs as written."""
import os
import pathlib
import re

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

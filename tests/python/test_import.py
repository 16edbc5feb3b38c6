import sys

import hlcy


def test_version():
    assert hlcy.__version__ == "0.9.7"


def test_import_twice_gives_same_module():
    import importlib

    again = importlib.import_module("hlcy")
    assert again is hlcy
    assert sys.modules["hlcy"] is hlcy

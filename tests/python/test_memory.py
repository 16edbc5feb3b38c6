"""Converting arguments and results leaks nothing: many calls on a small system leave the
resident memory where it was."""
import gc

import numpy as np
import pytest

import hlcy
from conftest import ON_PYPY, WATER, WATER_BONDS, rss_bytes


def calls(s, n):
    for _ in range(n):
        s.get_positions()
        s.get_bonds()
        hlcy.compute_rdf(s, "type 0", 5.0, 50)
        s.get_neighbor_list(3.0)
        s.get_angles([[1, 0, 2]])
        s.n_atoms
        s.cell
        try:
            s.get_all_distances(mic=None)
        except TypeError:
            pass
        try:
            s.stack(s, 0)
        except RuntimeError:
            pass


@pytest.mark.skipif(ON_PYPY, reason="PyPy's moving collector makes resident memory no measure of leaks")
def test_ten_thousand_calls_grow_rss_by_less_than_one_megabyte(make_system):
    s = make_system(WATER, WATER_BONDS)
    calls(s, 1000)  # warm up allocator pools and caches
    gc.collect()
    before = rss_bytes()
    calls(s, 10_000)
    gc.collect()
    assert rss_bytes() - before < 1_000_000


def test_results_are_independent_objects(make_system):
    # refcount handling on both interpreters: results survive the object and each other
    s = make_system(WATER, WATER_BONDS)
    results = [(s.get_positions(), s.get_bonds(), hlcy.compute_rdf(s, "type 0", 5.0, 10)) for _ in range(200)]
    del s
    gc.collect()
    for p, b, (r, g) in results:
        assert p.shape == (3, 3) and b == [(0, 1, 1.0), (0, 2, 1.0)] and r.shape == (10,)
    assert np.array_equal(results[0][0], results[-1][0])


def test_many_objects_made_and_dropped(make_system):
    s = make_system(WATER, WATER_BONDS)
    for _ in range(2000):
        c = hlcy.from_ase(s)
        c.stack(s, 0)
    gc.collect()
    assert c.n_atoms == 6

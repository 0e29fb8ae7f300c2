"""RefineIndex bindings: construction, keep-alive and `base` identity, the
wrapped-base guard, loaded wrappers."""
import sys

import numpy as np
import pytest

import vorn
from support import DIM, collect, exact_neighbours, trained_ivf

GUARD_ADD = "cannot add on the base of a RefineIndex; add through the RefineIndex instead"
GUARD_REMOVE = "cannot remove on the base of a RefineIndex; remove through the RefineIndex instead"


def test_construction_and_k_factor():
    base = vorn.FlatIndex(DIM)
    refine = vorn.RefineIndex(base)
    assert refine.k_factor == 10 and refine.dim() == DIM and refine.size() == 0
    refine.k_factor = 3
    assert refine.k_factor == 3
    with pytest.raises(ValueError, match=r"^k_factor must be >= 1$"):
        refine.k_factor = 0
    for bad in (-1, 1.5, None):
        with pytest.raises(TypeError):
            refine.k_factor = bad
    assert refine.k_factor == 3
    assert vorn.RefineIndex(vorn.FlatIndex(DIM), k_factor=2, custom_ids=True).k_factor == 2


@pytest.mark.parametrize("args, kwargs", [
    ((None,), {}),
    ((object(),), {}),
    ((vorn.IndexOptions(),), {}),
    ((vorn.PQCodebook(4, 2, 1),), {}),
    ((vorn.FlatIndex(DIM), 10, True), {}),        # custom_ids is keyword-only
    ((vorn.FlatIndex(DIM),), {"custom_ids": 1}),
    ((vorn.FlatIndex(DIM), -1), {}),
])
def test_argument_matching(args, kwargs):
    with pytest.raises(TypeError):
        vorn.RefineIndex(*args, **kwargs)


def test_engine_refusals_keep_nothing_alive(data):
    used = vorn.FlatIndex(DIM)
    used.add(data[:1])
    used.remove([0])
    custom = vorn.FlatIndex(DIM, custom_ids=True)
    fresh = vorn.FlatIndex(DIM)
    for base, kwargs, message in [
        (used, {}, "base index must be empty"),
        (fresh, {"k_factor": 0}, "k_factor must be >= 1"),
        (custom, {}, "base index must not use custom ids"),
    ]:
        before = sys.getrefcount(base)
        with pytest.raises(ValueError) as info:
            vorn.RefineIndex(base, **kwargs)
        assert str(info.value) == message
        collect()
        assert sys.getrefcount(base) == before
    fresh.add(data[:2])  # still unwrapped
    assert fresh.size() == 2


def test_keeps_its_base_alive_and_returns_it():
    base = vorn.FlatIndex(DIM)
    before = sys.getrefcount(base)
    refine = vorn.RefineIndex(base)
    assert sys.getrefcount(base) == before + 1
    assert refine.base is base
    assert refine.base is refine.base
    del refine
    collect()
    assert sys.getrefcount(base) == before

    refine = vorn.RefineIndex(vorn.FlatIndex(DIM))  # the wrapper holds the only reference
    collect()
    base = refine.base
    assert type(base) is vorn.FlatIndex and base.dim() == DIM
    refine.add(np.ones((3, DIM), np.float32))
    assert base.size() == 3
    assert refine.base is base


def test_wrapped_base_guard(training, data):
    base = trained_ivf(training, nprobe=1)
    refine = vorn.RefineIndex(base, 4)
    with pytest.raises(ValueError) as info:
        base.add(data[:5])
    assert str(info.value) == GUARD_ADD
    assert base.size() == 0 and refine.size() == 0
    refine.add(data)
    assert (refine.size(), base.size()) == (200, 200)
    for ids in ([0], []):
        with pytest.raises(ValueError) as info:
            base.remove(ids)
        assert str(info.value) == GUARD_REMOVE
    assert base.size() == 200
    # The guard runs after the dimension check and id conversion.
    with pytest.raises(ValueError, match="vector dimension"):
        base.add(data[:1, :2])
    with pytest.raises(TypeError, match="ids must be integers"):
        base.remove([0.5])

    # Reads and configuration of a wrapped base stay allowed, and changing
    # nprobe on the base is seen by later refine queries.
    assert base.query(data[0], 1)[0].shape == (1,)
    assert base.size() == 200
    base.pq_distance = vorn.PQDistance.SDC
    base.precomputed_tables = False
    base.nprobe = 100  # every list: the base scans everything exactly
    refine.k_factor = 1
    for row in range(10):
        np.testing.assert_array_equal(refine.query(data[row], 5)[0], exact_neighbours(data, data[row], 5))
    with pytest.raises(RuntimeError, match=r"^train\(\) cannot be called after add\(\)$"):
        base.train(training)

    # Removal through the wrapper reaches the base.
    assert refine.remove([0, 0, 999]) == 1
    assert (refine.size(), base.size()) == (199, 199)


def test_guard_lifts_when_the_wrapper_is_collected(data):
    base = vorn.FlatIndex(DIM)
    first = vorn.RefineIndex(base)
    with pytest.raises(ValueError) as info:
        vorn.RefineIndex(base)
    assert str(info.value) == "base index is already wrapped by another RefineIndex"
    first.add(data[:4])  # the first keeps working
    np.testing.assert_array_equal(first.query(data[2], 1)[0], [2])
    assert first.base is base

    del first
    collect()
    base.add(data[4:5])  # no longer wrapped
    assert base.remove([0]) == 1
    assert base.size() == 4
    with pytest.raises(ValueError, match=r"^base index must be empty$"):
        vorn.RefineIndex(base)

    empty = vorn.FlatIndex(DIM)
    second = vorn.RefineIndex(empty)
    del second
    collect()
    third = vorn.RefineIndex(empty, 2)
    assert third.base is empty


def test_custom_ids_through_the_wrapper(data):
    base = vorn.FlatIndex(DIM)
    refine = vorn.RefineIndex(base, 2, custom_ids=True)
    with pytest.raises(ValueError, match=r"^ids are required: this index was created with custom ids$"):
        refine.add(data[:2])
    refine.add(data[:3], ids=[700, 800, 900])
    np.testing.assert_array_equal(refine.query(data[1], 1)[0], [800])
    np.testing.assert_array_equal(base.query(data[1], 1)[0], [1])  # the base numbers by slot
    assert refine.remove([800]) == 1
    assert base.size() == 2
    ids, dist = refine.batch_query(data[:2], 4)
    np.testing.assert_array_equal(ids[:, 2:], -1)
    assert np.isposinf(dist[:, 2:]).all()


def test_wrapper_of_a_wrapper(data):
    base = vorn.FlatIndex(DIM)
    inner = vorn.RefineIndex(base, 2)
    outer = vorn.RefineIndex(inner, 2)
    assert outer.base is inner and inner.base is base
    outer.add(data[:20])
    assert (outer.size(), inner.size(), base.size()) == (20, 20, 20)
    with pytest.raises(ValueError) as info:
        inner.add(data[:1])
    assert str(info.value) == GUARD_ADD
    np.testing.assert_array_equal(outer.batch_query(data[:3], 1)[0].ravel(), [0, 1, 2])
    outer.k_factor = 5
    assert outer.k_factor == 5 and inner.k_factor == 2


LOADED_BASES = {
    "flat": lambda training: vorn.FlatIndex(DIM),
    "ivf": lambda training: trained_ivf(training, nprobe=4),
    # A small graph (2M = 8 links, ef_search 4), so queries walk it rather
    # than scan the 200 rows.
    "hnsw": lambda training: vorn.HNSWIndex(DIM, M=4, ef_construction=16, seed=3),
}


@pytest.mark.parametrize("kind", LOADED_BASES)
def test_loaded_wrapper_owns_its_base(training, data, tmp_path, kind):
    base = LOADED_BASES[kind](training)
    if kind == "hnsw":
        base.ef_search = 4
    refine = vorn.RefineIndex(base, 3)
    refine.add(data)
    refine.save(tmp_path / "refine.vorn")
    expected = refine.batch_query(data[:10], 5)
    base_type = type(base)
    del refine, base
    collect()

    loaded = vorn.load(tmp_path / "refine.vorn")
    assert type(loaded) is vorn.RefineIndex
    assert loaded.k_factor == 3 and loaded.size() == 200
    for a, b in zip(loaded.batch_query(data[:10], 5), expected):
        np.testing.assert_array_equal(a, b)

    before = sys.getrefcount(loaded)
    inner = loaded.base
    assert type(inner) is base_type
    assert loaded.base is inner  # the same object while it lives
    assert sys.getrefcount(loaded) == before + 1  # the base object keeps the wrapper alive
    with pytest.raises(ValueError) as info:
        inner.add(data[:1])
    assert str(info.value) == GUARD_ADD
    with pytest.raises(ValueError) as info:
        inner.remove([1])
    assert str(info.value) == GUARD_REMOVE
    if kind == "ivf":
        inner.nprobe = 100
        assert loaded.base.nprobe == 100
        loaded.k_factor = 1
        np.testing.assert_array_equal(loaded.query(data[7], 4)[0], exact_neighbours(data, data[7], 4))
    if kind == "hnsw":
        # The file carries the graph's settings; the base's ef_search is
        # changed through the base.
        assert (inner.M, inner.ef_construction, inner.seed, inner.ef_search) == (4, 16, 3, 4)
        inner.ef_search = 50
        assert loaded.base.ef_search == 50
        loaded.k_factor = 1
        np.testing.assert_array_equal(loaded.query(data[7], 4)[0], exact_neighbours(data, data[7], 4))

    del loaded
    collect()
    # The wrapper (and the engine base it owns) lives as long as this object.
    assert inner.size() == 200 and inner.dim() == DIM
    np.testing.assert_array_equal(inner.query(data[3], 1)[0], [3])
    del inner
    collect()

"""Stored vectors back (`get`) and compaction (`compact`) on every index kind."""
import threading

import numpy as np
import pytest

import vorn
from support import DIM, run_threads, trained_ivf

KINDS = ["flat", "flat_custom", "ivf_flat", "ivf_pq", "refine_ivf_pq", "refine_flat_custom"]


def make(kind, training):
    custom = kind.endswith("_custom")
    if kind.startswith("flat"):
        return vorn.FlatIndex(DIM, custom_ids=custom)
    if kind.startswith("ivf"):
        return trained_ivf(training, pq=(4, 16) if kind == "ivf_pq" else None)
    base = vorn.FlatIndex(DIM) if kind == "refine_flat_custom" else trained_ivf(training, pq=(4, 16))
    return vorn.RefineIndex(base, k_factor=3, custom_ids=custom)


def ids_for(kind, n, first=0):
    """The ids rows first .. first + n - 1 get (scrambled custom ids, or positions)."""
    rows = np.arange(first, first + n, dtype=np.int64)
    return rows * 7919 % 100003 if kind.endswith("_custom") else rows


def add_rows(kind, index, rows, first=0):
    ids = ids_for(kind, len(rows), first)
    index.add(rows, ids=ids if kind.endswith("_custom") else None)
    return ids


def filled(kind, training, data):
    index = make(kind, training)
    return index, add_rows(kind, index, data)


@pytest.fixture
def tied(data):
    """The 200 data rows with rows 10..19 repeating rows 0..9 (ties in every answer)."""
    rows = data.copy()
    rows[10:20] = rows[0:10]
    return rows


@pytest.mark.parametrize("kind", KINDS)
def test_get_returns_rows_in_the_order_asked(kind, training, data):
    index, ids = filled(kind, training, data)
    index.remove(ids[[7]])
    order = [12, 3, 12, 199, 0]
    got = index.get(ids[order])
    assert got.dtype == np.float32 and got.shape == (5, DIM)
    np.testing.assert_array_equal(got[0], got[2])
    if kind != "ivf_pq":
        np.testing.assert_array_equal(got, data[order])
    assert index.get([]).shape == (0, DIM)
    assert index.get(np.array([], dtype=np.int64)).shape == (0, DIM)
    for bad in (int(ids[7]), -1, 10**12):
        with pytest.raises(ValueError, match=f"^id {bad} is not in the index$"):
            index.get([int(ids[3]), bad])
    with pytest.raises(TypeError):
        index.get([1.5])


def test_ivf_pq_get_is_the_decoded_approximation(training, data):
    # The asymmetric distance of a query to an entry is the squared distance to
    # the vector its code stands for (coarse centroid plus decoded residual).
    index = trained_ivf(training, nprobe=100, pq=(4, 16))
    index.precomputed_tables = False
    index.add(data)
    ids, dists = index.query(data[5], 20)
    approx = index.get(ids)
    np.testing.assert_allclose(vorn.l2_distance(approx, np.repeat(data[5:6], 20, axis=0)), dists,
                               rtol=1e-4, atol=1e-5)
    # Only an approximation: not the stored row itself.
    assert not np.array_equal(index.get([5])[0], data[5])


def answers(index, queries):
    return index.batch_query(queries, 10), [index.query(q, 10) for q in queries[:3]]


def assert_same_answers(a, b):
    (ids_a, d_a), singles_a = a
    (ids_b, d_b), singles_b = b
    np.testing.assert_array_equal(ids_a, ids_b)
    np.testing.assert_array_equal(d_a.view(np.uint32), d_b.view(np.uint32))  # bit for bit
    for (i_a, s_a), (i_b, s_b) in zip(singles_a, singles_b):
        np.testing.assert_array_equal(i_a, i_b)
        np.testing.assert_array_equal(s_a.view(np.uint32), s_b.view(np.uint32))


@pytest.mark.parametrize("kind", KINDS)
def test_compact_keeps_ids_and_answers_and_shrinks_the_file(kind, training, tied, rng, tmp_path):
    twin, ids = filled(kind, training, tied)
    index, _ = filled(kind, training, tied)
    gone = ids[[0, 3, 13, 40, 41, 42, 150, 196, 197, 198, 199]]
    for i in (index, twin):
        i.remove(gone)
    live = ids[[1, 2, 10, 23, 149, 195]]
    live_rows = index.get(live)
    queries = rng.standard_normal((12, DIM)).astype(np.float32)
    index.save(tmp_path / "before.vorn")

    index.compact()
    assert index.size() == 189
    assert_same_answers(answers(index, queries), answers(twin, queries))
    np.testing.assert_array_equal(index.get(live), live_rows)
    index.save(tmp_path / "after.vorn")
    assert (tmp_path / "after.vorn").stat().st_size < (tmp_path / "before.vorn").stat().st_size
    with pytest.raises(ValueError, match=f"^id {gone[0]} is not in the index$"):
        index.get(gone[:1])
    assert index.remove(gone) == 0

    # New rows continue the ids in both; a reloaded copy behaves the same.
    more = rng.standard_normal((5, DIM)).astype(np.float32)
    for i in (index, twin):
        new_ids = add_rows(kind, i, more, 200)
    assert_same_answers(answers(index, more), answers(twin, more))
    np.testing.assert_array_equal(index.get(new_ids), twin.get(new_ids))
    index.save(tmp_path / "grown.vorn")
    loaded = vorn.load(tmp_path / "grown.vorn")
    assert_same_answers(answers(loaded, queries), answers(twin, queries))
    np.testing.assert_array_equal(loaded.get(live), live_rows)
    loaded.remove(new_ids[:2])
    twin.remove(new_ids[:2])
    loaded.compact()
    assert_same_answers(answers(loaded, more), answers(twin, more))


@pytest.mark.parametrize("kind", KINDS)
def test_compact_of_empty_and_of_fully_deleted_indexes(kind, training, data, tmp_path):
    index = make(kind, training)
    index.compact()
    assert index.size() == 0

    index, ids = filled(kind, training, data[:20])
    index.remove(ids)
    index.compact()
    assert index.size() == 0
    assert index.query(data[0], 5)[0].size == 0
    assert (index.batch_query(data[:2], 5)[0] == -1).all()
    index.save(tmp_path / "emptied.vorn")
    loaded = vorn.load(tmp_path / "emptied.vorn")
    for i in (index, loaded):
        new_ids = add_rows(kind, i, data[20:22], 20)
        found, _ = i.query(data[20], 1)
        # Without custom ids numbering goes on from the 20 rows ever added.
        assert found[0] == new_ids[0] == ids_for(kind, 1, 20)[0]
        np.testing.assert_array_equal(i.get(new_ids[1:]).shape, (1, DIM))


def test_compact_through_the_wrapper_only(training, data):
    base = trained_ivf(training)
    refine = vorn.RefineIndex(base)
    refine.add(data)
    with pytest.raises(ValueError, match="^cannot compact on the base of a RefineIndex; "
                                         "compact through the RefineIndex instead$"):
        base.compact()
    refine.remove([0, 1])
    refine.compact()
    np.testing.assert_array_equal(base.get([0]), data[2:3])  # base ids are the wrapper's slots
    np.testing.assert_array_equal(refine.get([2]), data[2:3])

    emptied = vorn.FlatIndex(DIM)
    emptied.add(data[:3])
    emptied.remove([0, 1, 2])
    emptied.compact()
    with pytest.raises(ValueError, match="it was compacted"):
        vorn.RefineIndex(emptied)


def test_queries_amid_removals_and_compactions_see_whole_states(rng):
    # Every answer a reader gets is the answer of one state the writer passed
    # through (removals change answers, compactions must not).
    dim = 16
    rows = rng.standard_normal((3000, dim)).astype(np.float32)
    queries = rng.standard_normal((8, dim)).astype(np.float32)
    index = vorn.FlatIndex(dim)
    index.add(rows)
    replica = vorn.FlatIndex(dim)
    replica.add(rows)
    batches = [np.arange(r * 50, r * 50 + 50) for r in range(6)]
    expected = [replica.batch_query(queries, 5)[0]]
    for b in batches:
        replica.remove(b)
        expected.append(replica.batch_query(queries, 5)[0])

    done = threading.Event()
    seen = []

    def writer():
        for b in batches:
            index.remove(b)
            index.compact()
        done.set()

    def reader():
        while not done.is_set():
            seen.append(index.batch_query(queries, 5)[0])
        seen.append(index.batch_query(queries, 5)[0])

    run_threads(writer, reader, reader)
    for got in seen:
        assert any(np.array_equal(got, e) for e in expected)
    np.testing.assert_array_equal(seen[-1], expected[-1])
    assert index.size() == 3000 - 300

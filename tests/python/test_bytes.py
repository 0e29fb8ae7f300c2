"""Indexes as bytes and pickles (serialize / deserialize / __reduce__), id
lookup (contains) and the two halves of a RefineIndex batch query."""
import copy
import pickle

import numpy as np
import pytest

import vorn
from support import DIM, trained_ivf


def build(kind, data, training):
    """A filled index of one kind, with a few vectors removed."""
    n = len(data)
    if kind == "flat-custom":
        index = vorn.FlatIndex(DIM, custom_ids=True)
        index.add(data, ids=np.arange(n) * 3 + 5)
        index.remove([5, 11])
        return index
    if kind == "ivf-flat":
        index = trained_ivf(training, nprobe=7)
    elif kind in ("ivf-sq8", "ivf-fp16"):
        index = trained_ivf(training, nprobe=7, sq=kind[4:])
    elif kind == "ivf-pq-sdc":
        index = trained_ivf(training, nprobe=7, pq=(4, 16))
        index.pq_distance = vorn.PQDistance.SDC
    elif kind == "hnsw":
        # ef_search 5 over 2M = 8 links: queries walk the graph, and a copy
        # that lost ef_search would answer differently.
        index = vorn.HNSWIndex(DIM, M=4, ef_construction=12, seed=9)
        index.ef_search = 5
    elif kind == "refine-ivf-pq":
        index = vorn.RefineIndex(trained_ivf(training, nprobe=7, pq=(4, 16)), k_factor=3, custom_ids=True)
        index.add(data, ids=np.arange(n)[::-1] + 100)
        index.remove([100, 101])
        return index
    elif kind == "refine-ivf-sq8-ip":
        index = vorn.RefineIndex(trained_ivf(training, nprobe=7, sq="sq8", metric="ip"), k_factor=3)
    index.add(data)
    index.remove([0, 1])
    return index


KINDS = ["flat-custom", "ivf-flat", "ivf-pq-sdc", "refine-ivf-pq", "hnsw", "ivf-sq8", "ivf-fp16", "refine-ivf-sq8-ip"]


def assert_same_answers(a, b, queries):
    assert type(a) is type(b)
    assert a.size() == b.size() and a.dim() == b.dim()
    ids_a, d_a = a.batch_query(queries, 7)
    ids_b, d_b = b.batch_query(queries, 7)
    np.testing.assert_array_equal(ids_a, ids_b)
    np.testing.assert_array_equal(d_a, d_b)


@pytest.mark.parametrize("kind", KINDS)
def test_bytes_are_the_file_and_every_copy_answers_alike(kind, data, training, tmp_path):
    index = build(kind, data, training)
    path = tmp_path / "index.vorn"
    index.save(path)
    raw = index.serialize()
    assert isinstance(raw, bytes) and raw == path.read_bytes()
    copies = [vorn.deserialize(buf) for buf in
              (raw, bytearray(raw), memoryview(raw), np.frombuffer(raw, dtype=np.uint8))]
    copies += [pickle.loads(pickle.dumps(index)), copy.copy(index), copy.deepcopy(index)]
    for other in copies:
        assert other is not index
        assert_same_answers(index, other, data[:20])
    if isinstance(index, vorn.RefineIndex):
        carried = copy.deepcopy(index)
        assert carried.k_factor == index.k_factor
        assert isinstance(carried.base, vorn.IVFIndex) and carried.base.nprobe == 7
    if isinstance(index, vorn.HNSWIndex):
        for other in copies:
            assert (other.M, other.ef_construction, other.ef_search, other.seed) == (4, 12, 5, 9)
    # Copies are independent of the original.
    copies[0].remove(copies[0].batch_query(data[:1], 1)[0][0])
    assert copies[0].size() == index.size() - 1


COPIERS = {
    "pickle": lambda index: pickle.loads(pickle.dumps(index)),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


def tables_off(kind, data, training):
    """An IVF-PQ index (bare, or the base of a RefineIndex) with precomputed
    tables turned off, filled unless "untrained"; and its IVF part."""
    if kind == "ivf-pq-untrained":
        ivf = vorn.IVFIndex(DIM, 100, 7)
        ivf.enable_pq(4, 16)
        ivf.precomputed_tables = False
        return ivf, ivf
    ivf = trained_ivf(training, nprobe=7, pq=(4, 16))
    ivf.precomputed_tables = False
    index = vorn.RefineIndex(ivf, k_factor=3) if kind == "refine-ivf-pq" else ivf
    index.add(data)
    return index, ivf


@pytest.mark.parametrize("copier", COPIERS)
@pytest.mark.parametrize("kind", ["ivf-pq", "refine-ivf-pq", "ivf-pq-untrained"])
def test_copies_keep_settings_the_file_does_not_hold(kind, copier, data, training):
    index, ivf = tables_off(kind, data, training)
    other = COPIERS[copier](index)
    other_ivf = other.base if kind == "refine-ivf-pq" else other
    if kind == "ivf-pq-untrained":
        # The setting is what was asked for, not whether tables exist yet:
        # both build none when trained.
        for trained in (index, other):
            trained.train(training, max_iters=4, seed=7)
            trained.add(data)
    assert other_ivf.precomputed_tables is ivf.precomputed_tables is False
    queries = data[:40] + 0.01
    # Scoring without the tables differs from scoring with them in the last
    # bits: bit-identical answers need the setting.
    assert_same_answers(index, other, queries)
    if kind == "refine-ivf-pq":  # the exact re-ranking hides the base's distances
        np.testing.assert_array_equal(index.batch_query_base(queries, 7)[1], other.batch_query_base(queries, 7)[1])


def test_bytes_hold_only_the_file(data, training, tmp_path):
    index, _ = tables_off("refine-ivf-pq", data, training)
    raw = index.serialize()
    index.base.precomputed_tables = True
    assert index.serialize() == raw
    # Loading gives the file's settings, with tables at their default (on).
    index.save(tmp_path / "index.vorn")
    for loaded in (vorn.deserialize(raw), vorn.load(tmp_path / "index.vorn"), vorn._unpickle_index(raw)):
        assert loaded.base.precomputed_tables is True
        assert_same_answers(index, loaded, data[:20])
    # With nothing to carry besides the bytes, a pickle is the bytes alone,
    # as it was before settings were carried.
    assert index.__reduce__() == (vorn._unpickle_index, (raw,))

    ivf = trained_ivf(training, pq=(4, 16))
    refine = vorn.RefineIndex(trained_ivf(training, pq=(4, 16)))
    flat = vorn.FlatIndex(DIM)
    for target, settings, error, message in [
        (ivf, {"precomputed_tables": 0}, TypeError, "settings['precomputed_tables'] must be a bool"),
        (ivf, {"precomputed_tables": False, "nprobe": 3}, ValueError, "unknown index setting 'nprobe' in settings"),
        (ivf, [("precomputed_tables", False)], TypeError, "settings must be a dict"),
        (flat, {"precomputed_tables": False}, ValueError, "unknown index setting 'precomputed_tables' in settings"),
        (refine, {"precomputed_tables": False}, ValueError,
         "unknown index setting 'precomputed_tables' in settings"),
        (refine, {"base": {"precomputed_tables": False}, "k_factor": 2}, ValueError,
         "unknown index setting 'k_factor' in settings"),
        (refine, {"base": {"precomputed_tables": "no"}}, TypeError,
         "settings['base']['precomputed_tables'] must be a bool"),
    ]:
        with pytest.raises(error) as info:
            vorn._restore_settings(target, settings)
        assert str(info.value) == message
    assert ivf.precomputed_tables is refine.base.precomputed_tables is True


def test_bytes_errors(data, tmp_path):
    nested = vorn.RefineIndex(vorn.RefineIndex(vorn.FlatIndex(DIM)))
    for refused in (nested.serialize, lambda: pickle.dumps(nested), lambda: copy.deepcopy(nested)):
        with pytest.raises(ValueError, match="^cannot save a RefineIndex whose base is another RefineIndex: "
                                             "such a file cannot be loaded$"):
            refused()

    flat = vorn.FlatIndex(DIM)
    flat.add(data[:3])
    raw = flat.serialize()
    path = tmp_path / "bad.vorn"
    for bad, message in [
        (raw + b"\0", "corrupt file: unexpected data after the index"),
        (raw[:-1], "truncated file"),
        (b"", "truncated file"),
        (b"VORX" + raw[4:], "not a vorn index file"),
        # An IVF body whose nlist the constructor refuses.
        (raw[:8] + b"\x02" + (4).to_bytes(8, "little") + (99).to_bytes(8, "little") + bytes(26),
         "corrupt file: nlist must be in [100, 65535]"),
    ]:
        path.write_bytes(bad)
        with pytest.raises(RuntimeError) as from_file:
            vorn.load(path)
        with pytest.raises(RuntimeError) as from_bytes:
            vorn.deserialize(bad)
        assert str(from_bytes.value) == str(from_file.value) == message
    for not_bytes in ("VORN", 3, None, np.zeros((4, 4), dtype=np.uint8)[:, 0]):
        with pytest.raises((TypeError, ValueError, BufferError)):
            vorn.deserialize(not_bytes)


def test_deserialize_reads_any_c_contiguous_buffer(data):
    flat = vorn.FlatIndex(DIM)
    flat.add(data[:1])
    while len(flat.serialize()) % 4:  # whole 4-byte items, for the wide views below
        flat.add(data[flat.size():flat.size() + 1])
    raw = flat.serialize()
    as_bytes = np.frombuffer(raw, dtype=np.uint8)
    # Read as their raw bytes in memory order, whatever their item format.
    for buffer in (raw, bytearray(raw), memoryview(raw), as_bytes, as_bytes.reshape(2, -1),
                   memoryview(raw).cast("c"), memoryview(raw).cast("I"), np.frombuffer(raw, dtype=np.float32),
                   memoryview(raw * 2)[len(raw):]):
        assert_same_answers(flat, vorn.deserialize(buffer), data[:5])
    # Not C-contiguous: refused, never copied behind the caller's back.
    doubled = np.repeat(as_bytes, 2)
    for buffer in (memoryview(raw + raw)[::2], memoryview(doubled)[::2], doubled[::2],
                   np.asfortranarray(doubled.reshape(2, -1)), as_bytes[::-1]):
        with pytest.raises(TypeError) as info:
            vorn.deserialize(buffer)
        assert str(info.value) == ("deserialize reads its data in place and needs a C-contiguous buffer; this one "
                                   "is strided or not in C order: pass a contiguous copy, e.g. bytes(data)")
    assert_same_answers(flat, vorn.deserialize(bytes(memoryview(doubled)[::2])), data[:5])
    # No buffer at all: Python's own message.
    with pytest.raises(TypeError, match="^a bytes-like object is required, not 'str'$"):
        vorn.deserialize("VORN")


def test_contains(data, training):
    plain = vorn.FlatIndex(DIM)
    plain.add(data[:4])
    plain.remove([1])
    custom = build("refine-ivf-pq", data, training)
    for index, ids, want in [
        (plain, [0, 1, 3, 4, -1], [True, False, True, False, False]),
        (plain, [], []),
        (custom, [102, 100, 299, 99, 300], [True, False, True, False, False]),
    ]:
        found = index.contains(ids)
        assert found.dtype == np.bool_
        assert found.tolist() == want
    with pytest.raises(TypeError):
        plain.contains([0.5])


def test_two_halves_of_a_refine_batch_query(data, training):
    index = build("refine-ivf-pq", data, training)
    queries = data[:12] + 0.01
    k, fetch = 5, 15
    want_ids, want_d = index.batch_query(queries, k)

    cand_ids, cand_d = index.batch_query_base(queries, fetch)
    assert cand_ids.shape == cand_d.shape == (12, fetch)
    assert np.all(index.contains(cand_ids[cand_ids >= 0]))
    assert np.all(np.diff(cand_d, axis=1) >= 0)
    # Padding and ids of no live vector are skipped when re-ranking.
    extra = np.tile(np.array([[-1, 100, 7]], dtype=np.int64), (12, 1))
    got_ids, got_d = index.batch_rerank(queries, np.hstack([extra, cand_ids]), k)
    np.testing.assert_array_equal(got_ids, want_ids)
    np.testing.assert_array_equal(got_d, want_d)

    # Fewer candidates than k: padded like batch_query.
    few_ids, few_d = index.batch_rerank(queries[:2], cand_ids[:2, :2], k)
    assert few_ids.shape == (2, k)
    assert np.all(few_ids[:, 2:] == -1) and np.all(np.isinf(few_d[:, 2:]))

    with pytest.raises(ValueError, match="^ids must have one row per query$"):
        index.batch_rerank(queries, cand_ids[:3], k)
    with pytest.raises(ValueError, match="^query dimension does not match index dimension$"):
        index.batch_query_base(queries[:, :3], k)
    empty = vorn.RefineIndex(vorn.FlatIndex(DIM))
    ids, dists = empty.batch_query_base(queries, 3)
    assert np.all(ids == -1) and np.all(np.isinf(dists))
    # A result that cannot exist fails before the search, as for batch_query
    # (4 * 2**62 entries wraps around to zero in 64 bits).
    with pytest.raises(MemoryError, match="batch_query result of"):
        index.batch_query_base(queries[:4], 2**62)
    with pytest.raises(MemoryError, match="batch_query result of"):
        index.batch_rerank(queries[:4], cand_ids[:4], 2**62)

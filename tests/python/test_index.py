"""The methods every index shares, exercised on FlatIndex: argument matching and
conversion, id conversion, result arrays and padding, errors, saving and loading."""
import os
import re
import pathlib

import numpy as np
import pytest

import vorn
from support import DIM, collect, exact_neighbours


def test_add_query_remove_roundtrip(data):
    index = vorn.FlatIndex(DIM)
    assert (index.size(), index.dim()) == (0, DIM)
    index.add(data[:3])
    index.add(data[3:5], None)
    assert index.size() == 5
    ids, dist = index.query(data[1], 5)
    assert ids.dtype == np.int64 and dist.dtype == np.float32
    np.testing.assert_array_equal(ids, exact_neighbours(data[:5], data[1], 5))
    assert dist[0] == 0.0
    assert index.remove([1, 1, 99, -4]) == 1
    assert index.size() == 4
    index.add(data[5:6])  # ids continue from the number ever added
    ids, _ = index.query(data[5], 1)
    np.testing.assert_array_equal(ids, [5])
    assert 1 not in index.query(data[1], 10)[0]


def test_query_is_not_padded_and_k_may_be_huge(flat, data):
    for k, expected in [(0, 0), (3, 3), (200, 200), (10_000, 200), (2**63, 200), (2**64 - 1, 200)]:
        ids, dist = flat.query(data[0], k)
        assert ids.shape == dist.shape == (expected,)
    ids, dist = vorn.FlatIndex(DIM).query(data[0], 5)
    assert ids.shape == (0,) and ids.dtype == np.int64 and dist.dtype == np.float32


def test_batch_query_pads_short_rows(data):
    index = vorn.FlatIndex(DIM)
    index.add(data[:3])
    ids, dist = index.batch_query(data[:4], 5)
    assert ids.shape == dist.shape == (4, 5)
    assert ids.dtype == np.int64 and dist.dtype == np.float32
    np.testing.assert_array_equal(ids[:, 3:], -1)
    assert np.isposinf(dist[:, 3:]).all()
    for row in range(4):
        np.testing.assert_array_equal(ids[row, :3], exact_neighbours(data[:3], data[row], 3))
        np.testing.assert_array_equal(dist[row, :3], index.query(data[row], 3)[1])

    for n, k in [(4, 0), (0, 3), (0, 0)]:
        ids, dist = index.batch_query(data[:n], k)
        assert ids.shape == dist.shape == (n, k)
        assert ids.dtype == np.int64 and dist.dtype == np.float32

    ids, dist = vorn.FlatIndex(DIM).batch_query(data[:2], 2)
    np.testing.assert_array_equal(ids, -1)
    assert np.isposinf(dist).all()


def test_batch_query_equals_query(flat, data):
    vorn.set_num_threads(2)
    ids, dist = flat.batch_query(data[:20], 7)
    for row in range(20):
        single_ids, single_dist = flat.query(data[row], 7)
        np.testing.assert_array_equal(ids[row], single_ids)
        np.testing.assert_array_equal(dist[row], single_dist)


# Wide enough rows and batches take the BLAS-prefiltered path; small-integer
# rows tie everywhere, and holes are left by removal.
@pytest.mark.parametrize("threads", [1, 2, 3])
@pytest.mark.parametrize("dim", [16, 200])
def test_prefiltered_batch_equals_query_with_ties_and_holes(rng, threads, dim):
    rows = rng.integers(0, 3, size=(3000, dim)).astype(np.float32)
    index = vorn.FlatIndex(dim)
    index.add(rows)
    index.remove(list(range(0, 3000, 7)))
    queries = rng.integers(0, 3, size=(40, dim)).astype(np.float32)
    vorn.set_num_threads(threads)
    try:
        for k in (1, 10, 100):
            ids, dist = index.batch_query(queries, k)
            for row in range(len(queries)):
                single_ids, single_dist = index.query(queries[row], k)
                np.testing.assert_array_equal(ids[row], single_ids)
                np.testing.assert_array_equal(dist[row], single_dist)
    finally:
        vorn.set_num_threads(0)


# Padded result entries (8-byte id + 4-byte distance) that fill the machine's memory.
MEMORY_ENTRIES = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 12


def available_entries():
    """Padded result entries that fill a quarter more than the memory the
    machine can still give (MemAvailable; usually less than installed)."""
    with open("/proc/meminfo") as f:
        kib = next(int(line.split()[1]) for line in f if line.startswith("MemAvailable:"))
    return kib * 1024 * 5 // 4 // 12


@pytest.mark.parametrize("n, k", [
    (4, 2**62),                      # n * k overflows 64 bits
    (1, 2**62),                      # n * k fits, its size in bytes does not
    (2, 2**61 + 1),
    (3, 2**40),                      # 36 TiB of results
    (1, MEMORY_ENTRIES + 1),         # more than the installed memory
    (2, MEMORY_ENTRIES // 2 + 1),
    (1, available_entries()),        # more than is free, maybe less than installed
])
def test_batch_query_impossible_result_fails_fast(flat, data, n, k):
    with pytest.raises(MemoryError, match="batch_query result of"):
        flat.batch_query(data[:n], k)
    assert flat.size() == 200  # and the index still works
    assert flat.batch_query(data[:n], 1)[0].shape == (n, 1)


def test_result_arrays_own_their_memory(flat, data):
    ids, dist = flat.batch_query(data[:3], 4)
    view_ids, view_dist = ids[1], dist[:, 0]
    expected_ids, expected_dist = ids[1].copy(), dist[:, 0].copy()
    assert ids.flags.writeable and ids.flags.c_contiguous
    del ids, dist
    collect()
    flat.batch_query(data[:50], 30)  # reuse freed memory, if any was freed
    np.testing.assert_array_equal(view_ids, expected_ids)
    np.testing.assert_array_equal(view_dist, expected_dist)
    view_ids[0] = 123  # writable, independent of the index
    assert flat.query(data[1], 1)[0][0] == 1


def test_converted_inputs_give_the_same_results(flat, data):
    queries = data[:6]
    expected = flat.batch_query(queries, 4)
    for variant in (queries.astype(np.float64), np.asfortranarray(queries),
                    np.asfortranarray(queries.astype(np.float64))):
        got = flat.batch_query(variant, 4)
        np.testing.assert_array_equal(got[0], expected[0])
        np.testing.assert_array_equal(got[1], expected[1])
    np.testing.assert_array_equal(flat.query(data[3].astype(np.float64), 4)[0], expected[0][3])
    strided = np.zeros((6, 2 * DIM), np.float32)
    strided[:, ::2] = queries
    np.testing.assert_array_equal(flat.batch_query(strided[:, ::2], 4)[0], expected[0])

    a, b = vorn.FlatIndex(DIM), vorn.FlatIndex(DIM)
    a.add(queries)
    b.add(np.asfortranarray(queries.astype(np.float64)))
    np.testing.assert_array_equal(a.batch_query(queries, 6)[1], b.batch_query(queries, 6)[1])


@pytest.mark.parametrize("call", [
    lambda ix, d: ix.add(d.tolist()),
    lambda ix, d: ix.add(d[0]),                      # one dimension where two are needed
    lambda ix, d: ix.query(d[0].tolist(), 1),
    lambda ix, d: ix.query(d[:2], 1),
    lambda ix, d: ix.batch_query(d[:2].tolist(), 1),
    lambda ix, d: ix.batch_query(d[0], 1),
    lambda ix, d: ix.add(d.astype(np.complex64)),   # no safe conversion
])
def test_non_arrays_fail_argument_matching(flat, data, call):
    with pytest.raises(TypeError):
        call(flat, data)
    assert flat.size() == 200


@pytest.mark.parametrize("call", [
    lambda ix: vorn.FlatIndex(4, True),              # custom_ids is keyword-only
    lambda ix: vorn.FlatIndex(4, custom_ids=1),      # bool parameters take True/False only
    lambda ix: vorn.FlatIndex(4, custom_ids=np.True_),
    lambda ix: vorn.FlatIndex(4.0),                  # int parameters refuse floats ...
    lambda ix: vorn.FlatIndex(-1),                   # ... negatives ...
    lambda ix: vorn.FlatIndex(2**64),                # ... and values past 64 bits
    lambda ix: vorn.FlatIndex("4"),
    lambda ix: vorn.FlatIndex(),
    lambda ix: ix.query(np.zeros(DIM, np.float32), -1),
    lambda ix: ix.query(np.zeros(DIM, np.float32), 1.0),
    lambda ix: ix.query(np.zeros(DIM, np.float32), None),
    lambda ix: ix.batch_query(np.zeros((1, DIM), np.float32), k=-2),
    lambda ix: ix.add(np.zeros((1, DIM), np.float32), 5),      # an int is not iterable
    lambda ix: ix.remove(None),
    lambda ix: ix.remove(7),
    lambda ix: ix.save(None),
    lambda ix: ix.save(3),
    lambda ix: vorn.load(None),
])
def test_argument_matching_failures(flat, call):
    with pytest.raises(TypeError):
        call(flat)
    assert flat.size() == 200


def test_argument_matching_accepts(data):
    index = vorn.FlatIndex(np.int64(DIM), custom_ids=False)
    assert index.dim() == DIM
    index.add(data[:5])
    assert index.query(data[0], np.uint8(2))[0].shape == (2,)
    assert index.query(data[0], True)[0].shape == (1,)  # bool is an int
    assert index.batch_query(query=data[:2], k=3)[0].shape == (2, 3)
    index.add(data=data[5:6], ids=None)
    assert vorn.FlatIndex(1, custom_ids=True).dim() == 1


def test_dimension_checks(flat, data):
    cases = [
        (lambda: flat.add(np.zeros((2, DIM + 1), np.float32)), "vector dimension does not match index dimension"),
        (lambda: flat.add(np.zeros((0, DIM - 1), np.float32)), "vector dimension does not match index dimension"),
        (lambda: flat.query(np.zeros(DIM + 1, np.float32), 1), "query dimension does not match index dimension"),
        (lambda: flat.batch_query(np.zeros((3, 2), np.float32), 1), "query dimension does not match index dimension"),
        (lambda: flat.batch_query(np.zeros((0, 2), np.float32), 1), "query dimension does not match index dimension"),
        (lambda: vorn.FlatIndex(0), "dim must be >= 1"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    flat.add(np.zeros((0, DIM), np.float32))
    assert flat.size() == 200


@pytest.fixture
def custom(data):
    index = vorn.FlatIndex(DIM, custom_ids=True)
    index.add(data[:3], ids=[10, 20, 30])
    return index


ID_CONVERSION_ERRORS = [
    ([1.5, 2.0], "ids must be integers"),
    (np.array([1.0, 2.0]), "ids must be integers"),
    ([[1], [2]], "ids must be one-dimensional"),
    (np.zeros((2, 1), np.int64), "ids must be one-dimensional"),
    (np.zeros((1, 2)), "ids must be integers"),   # the dtype test comes first
    ([True, False], "ids must be integers"),
    (["a", "b"], "ids must be integers"),
    ((i for i in range(2)), "ids must be integers"),  # NumPy makes a 0-d object array of it
    ([2**70, 1.5], "ids must be integers"),  # a non-integer is reported before an out-of-range one
    (np.zeros((0, 2), np.int64), "ids must be one-dimensional"),
]


@pytest.mark.parametrize("ids, message", ID_CONVERSION_ERRORS)
def test_id_conversion_errors(custom, data, ids, message):
    with pytest.raises(TypeError) as info:
        custom.add(data[3:5], ids=ids)
    assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        custom.remove(ids)
    assert str(info.value) == message
    assert custom.size() == 3


# Integers outside int64, however NumPy reads them: as uint64, as objects, or
# as float64 (ints above 2**63 beside negative ones).
OUT_OF_INT64 = [
    [2**63], [-2**63 - 1], [2**64], [2**70, 1], [2**63, -1], np.array([5, 2**63], np.uint64),
    np.array([2**64 - 1], np.uint64), [np.uint64(2**63)], [np.uint64(2**63), -1],
]


@pytest.mark.parametrize("ids", OUT_OF_INT64)
def test_ids_outside_int64_are_refused_everywhere(custom, data, ids):
    rows = data[3:3 + len(ids)]
    for call, message in [
        (lambda: custom.add(rows, ids=ids), "ids must fit in a signed 64-bit integer"),
        (lambda: custom.remove(ids), "ids must fit in a signed 64-bit integer"),
        (lambda: custom.get(ids), "ids must fit in a signed 64-bit integer"),
        (lambda: custom.contains(ids), "ids must fit in a signed 64-bit integer"),
        (lambda: custom.filtered(allow=ids), "allow ids must fit in a signed 64-bit integer"),
        (lambda: custom.filtered(deny=[[10], ids]), "deny ids must fit in a signed 64-bit integer"),
    ]:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    assert custom.size() == 3 and custom.contains([10, 20, 30]).all()


def test_ids_at_the_int64_limits(custom, data):
    top, bottom = 2**63 - 1, -2**63
    for ids in ([top], np.array([top], np.uint64), [np.uint64(top)]):
        custom.add(data[3:4], ids=ids)
        assert custom.contains([top, bottom, 10]).tolist() == [True, False, True]
        np.testing.assert_array_equal(custom.get(ids), data[3:4])
        assert custom.filtered(allow=ids).query(data[0], 3)[0].tolist() == [top]
        assert sorted(custom.filtered(deny=ids).query(data[3], 4)[0].tolist()) == [10, 20, 30]
        assert custom.remove(ids) == 1
    assert custom.remove([bottom]) == 0
    assert sorted(custom.filtered(deny=[bottom]).query(data[0], 4)[0].tolist()) == [10, 20, 30]
    with pytest.raises(ValueError, match="^ids must be >= 0, got -9223372036854775808$"):
        custom.add(data[3:4], ids=[bottom])
    with pytest.raises(ValueError, match="^id -9223372036854775808 is not in the index$"):
        custom.get([bottom])
    # NumPy reads a uint64 beside a negative int as float64; both are integers.
    assert custom.contains([np.uint64(20), -1]).tolist() == [True, False]
    assert custom.size() == 3


@pytest.mark.parametrize("ids", [
    [40, 50], (40, 50), range(40, 60, 10), np.array([40, 50], np.uint16), np.array([40, 50], np.int8),
    [np.int64(40), np.uint32(50)], np.array([50, 40, 60])[[1, 0]], np.arange(100, dtype=np.int64)[40:60:10],
])
def test_accepted_id_forms(custom, data, ids):
    custom.add(data[3:5], ids=ids)
    np.testing.assert_array_equal(custom.query(data[4], 1)[0], [50])
    assert custom.remove(ids) == 2
    assert custom.size() == 3


def test_id_length_and_empty_ids(custom, data):
    with pytest.raises(ValueError, match=r"^ids must have one entry per row of data$"):
        custom.add(data[3:5], ids=[1])
    with pytest.raises(ValueError, match=r"^ids must have one entry per row of data$"):
        custom.add(data[3:5], ids=[])
    custom.add(data[:0], ids=[])          # empty list passes the dtype test
    custom.add(data[:0], ids=np.array([], np.float64))
    assert custom.remove([]) == 0
    assert custom.remove(np.array([], np.uint8)) == 0
    assert custom.size() == 3


def test_engine_id_errors_pass_through(custom, data, flat):
    cases = [
        (lambda: custom.add(data[3:5], ids=[3, -1]), "ids must be >= 0, got -1"),
        (lambda: custom.add(data[3:5], ids=[7, 7]), "duplicate id 7 in this batch"),
        (lambda: custom.add(data[3:5], ids=[20, 20]), "id 20 is already in the index"),
        (lambda: custom.add(data[3:5]), "ids are required: this index was created with custom ids"),
        (lambda: custom.add(data[:0]), "ids are required: this index was created with custom ids"),
        (lambda: flat.add(data[:1], ids=[5]), "ids are not accepted: this index was created without custom ids"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    assert custom.size() == 3 and flat.size() == 200
    # Removal with custom ids, then the id can be used again.
    assert custom.remove([20, 20, 5]) == 1
    custom.add(data[4:5], ids=[20])
    np.testing.assert_array_equal(custom.query(data[4], 1)[0], [20])


@pytest.mark.parametrize("to_path", [str, pathlib.Path], ids=["str", "Path"])
def test_save_and_load(flat, data, tmp_path, to_path):
    flat.remove([3])
    path = to_path(tmp_path / "flat.vorn")
    flat.save(path)
    assert (tmp_path / "flat.vorn").read_bytes()[:9] == b"VORN\x02\x00\x00\x00\x01"
    loaded = vorn.load(path)
    assert type(loaded) is vorn.FlatIndex
    assert (loaded.size(), loaded.dim()) == (199, DIM)
    for a, b in zip(loaded.batch_query(data[:10], 5), flat.batch_query(data[:10], 5)):
        np.testing.assert_array_equal(a, b)
    loaded.add(data[:1])  # owns a working engine index
    assert loaded.size() == 200
    assert not (tmp_path / "flat.vorn.tmp").exists()


def test_custom_ids_survive_saving(custom, data, tmp_path):
    custom.save(tmp_path / "c.vorn")
    loaded = vorn.load(tmp_path / "c.vorn")
    np.testing.assert_array_equal(loaded.query(data[1], 1)[0], [20])
    with pytest.raises(ValueError, match="ids are required"):
        loaded.add(data[:1])


def test_file_errors(flat, tmp_path):
    missing = tmp_path / "missing.vorn"
    with pytest.raises(RuntimeError) as info:
        vorn.load(missing)
    assert str(info.value) == f"cannot open {missing} for reading"

    garbage = tmp_path / "garbage.vorn"
    garbage.write_bytes(b"NOPE\x02\x00\x00\x00\x01")
    with pytest.raises(RuntimeError, match=r"^not a vorn index file$"):
        vorn.load(garbage)
    garbage.write_bytes(b"VO")
    with pytest.raises(RuntimeError, match=r"^truncated file$"):
        vorn.load(str(garbage))

    flat.save(tmp_path / "ok.vorn")
    with open(tmp_path / "ok.vorn", "ab") as f:
        f.write(b"\0")
    with pytest.raises(RuntimeError, match=r"^corrupt file: unexpected data after the index$"):
        vorn.load(tmp_path / "ok.vorn")

    target = tmp_path / "no" / "such" / "dir.vorn"
    with pytest.raises(RuntimeError) as info:
        flat.save(target)
    assert re.fullmatch(re.escape(f"cannot open {target}.") + r"[0-9a-f]{16}\.tmp for writing", str(info.value))
    assert flat.size() == 200  # locks released, index usable

"""IVFIndex bindings: constructor, training, PQ, properties, errors and files."""
import numpy as np
import pytest

import vorn
from support import DIM, exact_neighbours, trained_ivf


def test_constructor_checks_and_keyword_only_ids():
    for args, message in [
        ((DIM, 99), "nlist must be in [100, 65535]"),
        ((DIM, 65536), "nlist must be in [100, 65535]"),
        ((0, 50), "nlist must be in [100, 65535]"),
        ((0, 100), "dim must be >= 1"),
        ((DIM, 100, 0), "nprobe must be in [1, nlist]"),
        ((DIM, 100, 101), "nprobe must be in [1, nlist]"),
    ]:
        with pytest.raises(ValueError) as info:
            vorn.IVFIndex(*args)
        assert str(info.value) == message
    assert vorn.IVFIndex(DIM, 100).nprobe == 10
    assert vorn.IVFIndex(DIM, 65535, 65535).nprobe == 65535
    assert vorn.IVFIndex(DIM, 100, custom_ids=True).nprobe == 10
    assert vorn.IVFIndex(dim=DIM, nlist=100, nprobe=4).nprobe == 4
    for args, kwargs in [((DIM, 100, 10, True), {}), ((DIM, 100), {"custom_ids": 1}), ((DIM, 100.0), {}),
                         ((DIM, -100), {}), ((DIM,), {})]:
        with pytest.raises(TypeError):
            vorn.IVFIndex(*args, **kwargs)


def test_nprobe_property():
    index = vorn.IVFIndex(DIM, 100)
    index.nprobe = 100
    assert index.nprobe == 100
    for bad in (0, 101):
        with pytest.raises(ValueError, match=r"^nprobe must be in \[1, nlist\]$"):
            index.nprobe = bad
    for bad in (-1, 2.0, None):
        with pytest.raises(TypeError):
            index.nprobe = bad
    assert index.nprobe == 100


def test_pq_distance_property():
    index = vorn.IVFIndex(DIM, 100)
    assert index.pq_distance is vorn.PQDistance.ADC
    index.pq_distance = vorn.PQDistance.SDC
    assert index.pq_distance is vorn.PQDistance.SDC
    for bad in (1, 0, "SDC", None, vorn.IndexType.IVF):
        with pytest.raises(TypeError):
            index.pq_distance = bad
    assert index.pq_distance is vorn.PQDistance.SDC


def test_precomputed_tables_exist_only_with_pq_after_training(training):
    index = vorn.IVFIndex(DIM, 100)
    assert index.precomputed_tables is False
    index.precomputed_tables = True
    assert index.precomputed_tables is False  # untrained, no PQ
    for bad in (1, None):
        with pytest.raises(TypeError):
            index.precomputed_tables = bad

    plain = trained_ivf(training)
    plain.precomputed_tables = True
    assert plain.precomputed_tables is False  # no PQ

    pq = trained_ivf(training, pq=(4, 16))
    assert pq.precomputed_tables is True
    pq.precomputed_tables = False
    assert pq.precomputed_tables is False
    pq.precomputed_tables = True
    assert pq.precomputed_tables is True


def test_state_errors(training):
    index = vorn.IVFIndex(DIM, 100)
    for call in (lambda: index.add(training[:2]), lambda: index.query(training[0], 1),
                 lambda: index.batch_query(training[:2], 1)):
        with pytest.raises(RuntimeError, match=r"^train\(\) has not be run yet$"):
            call()
    assert index.remove([0, 1]) == 0
    with pytest.raises(ValueError, match=r"^training vector dimension does not match index dimension$"):
        index.train(np.zeros((200, DIM + 1), np.float32))
    index.enable_pq(4, 16)
    index.enable_pq(2)  # the second call before training wins; K defaults to 256
    with pytest.raises(ValueError, match=r"^dim must be divisible by num_subspaces$"):
        index.enable_pq(3)
    with pytest.raises(TypeError):
        index.enable_pq(-2)

    index = trained_ivf(training)
    with pytest.raises(RuntimeError, match=r"^train\(\) has already been called$"):
        index.train(training)
    with pytest.raises(RuntimeError, match=r"^enable_pq must be called before train\(\)/add\(\)$"):
        index.enable_pq(4)
    index.add(training[:10])
    with pytest.raises(RuntimeError, match=r"^train\(\) cannot be called after add\(\)$"):
        index.train(training)


@pytest.mark.parametrize("seed", [None, 0, 2**32 - 1, np.uint32(5)])
def test_accepted_seeds(training, seed):
    index = vorn.IVFIndex(DIM, 100)
    index.train(training, 2, seed)
    index.add(training[:5])
    assert index.size() == 5


@pytest.mark.parametrize("seed", [-1, 2**32, 1.0, "1"])
def test_refused_seeds(training, seed):
    index = vorn.IVFIndex(DIM, 100)
    with pytest.raises(TypeError):
        index.train(training, seed=seed)
    index.train(training, max_iters=2, seed=3)  # nothing was trained by the refused call


def test_same_seed_same_index(training, data):
    results = []
    for _ in range(2):
        index = trained_ivf(training, nprobe=3, pq=(4, 16))
        index.add(data)
        results.append(index.batch_query(data[:20], 5))
    np.testing.assert_array_equal(results[0][0], results[1][0])
    np.testing.assert_array_equal(results[0][1], results[1][1])


def test_full_probe_without_pq_is_exact(training, data):
    index = trained_ivf(training, nprobe=100, custom_ids=True)
    index.add(data, ids=np.arange(1000, 1200))
    ids, dist = index.batch_query(data[:10], 4)
    for row in range(10):
        np.testing.assert_array_equal(ids[row], 1000 + exact_neighbours(data, data[row], 4))
        single = index.query(data[row], 4)
        np.testing.assert_array_equal(single[0], ids[row])
        np.testing.assert_array_equal(single[1], dist[row])
    assert index.remove([1000, 5]) == 1
    assert index.size() == 199


# A batch is scanned list by list, each list once for all the queries probing
# it (vectors, or codes against each query's own table; at one probe, vectors
# scored and selected in one pass); every answer must equal the query's own,
# ties, deleted rows and NaN/inf rows included. With 256 codewords two
# queries' tables are built together in blocks of 32; plain ADC builds the
# tables of four to eight queries probing one list together, interleaved,
# four codewords at a time (K 10 leaves two one at a time); a batch of 300
# spans three chunks in precomputed mode (128 queries each). Lists of at most
# K / 2 codes build no tables at all (scored split, up to four queries per
# pass): at K 256 every list here, at K 64 those of up to 32 codes.
@pytest.mark.parametrize("mode", [
    pytest.param(dict(), id="flat"),
    pytest.param(dict(nprobe=1), id="flat-one-probe"),
    pytest.param(dict(pq=(4, 16)), id="adc-precomputed"),
    pytest.param(dict(pq=(4, 16), tables=False), id="adc-plain"),
    pytest.param(dict(pq=(8, 16), sdc=True), id="sdc"),
    pytest.param(dict(pq=(8, 256)), id="adc-precomputed-k256"),
    pytest.param(dict(pq=(8, 256), tables=False), id="adc-plain-k256"),
    pytest.param(dict(pq=(4, 10), tables=False), id="adc-plain-k10"),
    pytest.param(dict(pq=(4, 64)), id="adc-precomputed-k64"),
    pytest.param(dict(pq=(4, 64), tables=False), id="adc-plain-k64"),
    # The inner-product metrics: probes by largest q.c, ADC through one
    # inner-product table per query (no precomputed tables, no SDC).
    pytest.param(dict(metric="ip"), id="flat-ip"),
    pytest.param(dict(metric="cosine", nprobe=1), id="flat-one-probe-cosine"),
    pytest.param(dict(pq=(4, 16), tables=False, metric="ip"), id="adc-ip"),
    pytest.param(dict(pq=(8, 256), tables=False, metric="cosine"), id="adc-k256-cosine"),
    pytest.param(dict(pq=(4, 10), tables=False, metric="ip"), id="adc-k10-ip"),
])
@pytest.mark.parametrize("threads", [1, 2, 5])
def test_list_major_batch_equals_query(training, rng, threads, mode):
    index = trained_ivf(training, nprobe=mode.get("nprobe", 6), pq=mode.get("pq"), metric=mode.get("metric", "l2"))
    if "pq" in mode:
        index.precomputed_tables = mode.get("tables", True)
        index.pq_distance = vorn.PQDistance.SDC if mode.get("sdc") else vorn.PQDistance.ADC
    rows = np.round(rng.standard_normal((2000, DIM))).astype(np.float32)
    rows[7::301, 3] = np.nan
    rows[61::301, 5] = np.inf
    index.add(rows)
    index.remove(list(range(0, 2000, 9)))
    vorn.set_num_threads(threads)
    try:
        # Query 7 holds a NaN: exact and ADC distances to it are NaN, so its
        # answer is empty and its batch row all padding (-1, +inf); SDC scores
        # its code and finds neighbours. (An infinite query is left out: its
        # product keys may pick other lists than its exact distances do.)
        for batch in (rows[:1], rows[:2], rows[:50], np.concatenate([rows[:61], rows[62:301]])):
            ids, dist = index.batch_query(batch, 10)
            for row in range(len(batch)):
                single_ids, single_dist = index.query(batch[row], 10)
                found = len(single_ids)
                # One probe reads one list of about 20 rows, some removed.
                assert found == 10 or row == 7 or (mode.get("nprobe") == 1 and found > 0)
                np.testing.assert_array_equal(ids[row, :found], single_ids)
                np.testing.assert_array_equal(dist[row, :found], single_dist)
                assert (ids[row, found:] == -1).all() and (dist[row, found:] == np.inf).all()
    finally:
        vorn.set_num_threads(0)


def test_plain_adc_gives_the_precomputed_floats(training, rng):
    # Both ADC modes score the query's inner table plus the list's term table
    # (stored, or built as the list is scanned) plus the coarse distance, so
    # switching the tables off changes no answer, single or batch, on short
    # lists (K 256: all scored without per-query tables) and long ones alike.
    rows = rng.standard_normal((3000, DIM)).astype(np.float32)
    queries = rng.standard_normal((40, DIM)).astype(np.float32)
    for k_codewords in (256, 16):  # lists of about 30 codes: short at K 256, long at K 16
        index = trained_ivf(training, nprobe=8, pq=(4, k_codewords))
        index.add(rows)
        answers = {}
        for tables in (True, False):
            index.precomputed_tables = tables
            ids, dist = index.batch_query(queries, 10)
            for i, q in enumerate(queries):
                single = index.query(q, 10)
                np.testing.assert_array_equal(single[0], ids[i])
                np.testing.assert_array_equal(single[1].view(np.uint32), dist[i].view(np.uint32))
            answers[tables] = ids, dist
        np.testing.assert_array_equal(answers[True][0], answers[False][0], err_msg=str(k_codewords))
        np.testing.assert_array_equal(answers[True][1].view(np.uint32), answers[False][1].view(np.uint32))


@pytest.mark.parametrize("mode", [vorn.PQDistance.ADC, vorn.PQDistance.SDC])
def test_pq_scoring_modes(training, data, mode):
    index = trained_ivf(training, nprobe=100, pq=(4, 16))
    index.pq_distance = mode
    index.add(data)
    ids, dist = index.batch_query(data[:10], 5)
    assert ids.shape == (10, 5) and (ids >= 0).all()
    assert (np.diff(dist, axis=1) >= 0).all()


def test_save_and_load_returns_ivf_index(training, data, tmp_path):
    index = trained_ivf(training, nprobe=7, pq=(4, 16))
    index.add(data)
    index.save(tmp_path / "ivf.vorn")
    loaded = vorn.load(str(tmp_path / "ivf.vorn"))
    assert type(loaded) is vorn.IVFIndex
    assert loaded.nprobe == 7 and loaded.size() == 200 and loaded.precomputed_tables is True
    for a, b in zip(loaded.batch_query(data[:10], 5), index.batch_query(data[:10], 5)):
        np.testing.assert_array_equal(a, b)

"""vorn.recall, and tune(): the smallest nprobe / ef_search that reaches a recall target."""
import numpy as np
import pytest

import vorn

DIM = 16


@pytest.fixture(scope="module")
def clustered():
    """Rows around 40 centres, so that probes matter, and queries near them."""
    rng = np.random.default_rng(3)
    centres = rng.standard_normal((40, DIM)).astype(np.float32) * 4
    rows = (centres[rng.integers(0, 40, 6000)] + rng.standard_normal((6000, DIM))).astype(np.float32)
    queries = (centres[rng.integers(0, 40, 150)] + rng.standard_normal((150, DIM))).astype(np.float32)
    return rows, queries


def exact_ids(rows, queries, k, metric=vorn.Metric.L2):
    flat = vorn.FlatIndex(DIM, metric=metric)
    flat.add(rows)
    return flat.batch_query(queries, k)[0]


# ---- recall -----------------------------------------------------------------

@pytest.mark.parametrize(
    "found, true, expected",
    [
        ([[1, 2, 3]], [[3, 2, 1]], 1.0),  # order does not matter
        ([[1, 2, 9]], [[1, 2, 3, 4]], 0.5),  # column counts may differ
        ([[1, -1, -1]], [[1, -1]], 1.0),  # padding on both sides is not an id
        ([[5, 5, 5]], [[5, 6]], 0.5),  # a repeated found id counts once
        ([[1], [7]], [[1], [8]], 0.5),  # mean over rows
        ([[1], [7]], [[1], [-1]], 1.0),  # a row without true ids is left out
        ([4, 5], [5, 6], 0.5),  # 1-D arrays are one row
        (np.array([[1, 2]], dtype=np.uint8), np.array([[2, 3]], dtype=np.int32), 0.5),
    ],
)
def test_recall_values(found, true, expected):
    assert vorn.recall(found, true) == pytest.approx(expected)


@pytest.mark.parametrize(
    "found, true, error, match",
    [
        ([[1]], [[1], [2]], ValueError, "same number of rows"),
        ([[1.0]], [[1]], TypeError, "found_ids must be integers"),
        ([[1]], [["a"]], TypeError, "true_ids must be integers"),
        ([[[1]]], [[1]], ValueError, "1-D or 2-D"),
        ([[1]], [[-1]], ValueError, "no ids"),
        ([[-5]], [[1]], ValueError, "-1 for padding"),
        (np.zeros((0, 3), np.int64), np.zeros((0, 3), np.int64), ValueError, "at least one row"),
    ],
)
def test_recall_refuses(found, true, error, match):
    with pytest.raises(error, match=match):
        vorn.recall(found, true)


def test_recall_of_batch_query_answers_with_padding():
    # A query asking for more neighbours than exist gets -1 padding, which
    # must not count as a miss.
    flat = vorn.FlatIndex(4)
    flat.add(np.eye(4, dtype=np.float32))
    ids, _ = flat.batch_query(np.eye(4, dtype=np.float32), 10)
    assert (ids == -1).any()
    assert vorn.recall(ids, ids) == 1.0


# ---- tune -------------------------------------------------------------------

def recall_at(index, queries, truth, k):
    return vorn.recall(index.batch_query(queries, k)[0], truth[:, :k])


@pytest.mark.parametrize("metric", [vorn.Metric.L2, vorn.Metric.COSINE])
@pytest.mark.parametrize("target", [0.6, 0.95, 1.0])
def test_ivf_tune_finds_the_smallest_nprobe(clustered, metric, target):
    rows, queries = clustered
    k = 10
    index = vorn.IVFIndex(DIM, 100, nprobe=3, metric=metric)
    index.train(rows, seed=1)
    index.add(rows)
    truth = exact_ids(rows, queries, k, metric)

    chosen = index.tune(queries, k, target)
    assert index.nprobe == chosen
    assert recall_at(index, queries, truth, k) >= target
    if chosen > 1:
        index.nprobe = chosen - 1
        assert recall_at(index, queries, truth, k) < target
    # The same answer from given ground truth with more columns than k.
    index.nprobe = 3
    assert index.tune(queries, k, target, ground_truth=exact_ids(rows, queries, 3 * k, metric)) == chosen


def test_hnsw_tune_finds_the_smallest_ef_search(clustered):
    rows, queries = clustered
    k = 5
    index = vorn.HNSWIndex(DIM, M=4, ef_construction=20, seed=2)
    index.add(rows)
    truth = exact_ids(rows, queries, k)
    chosen = index.tune(queries, k, 0.97)
    assert index.ef_search == chosen and chosen >= k
    assert recall_at(index, queries, truth, k) >= 0.97
    if chosen > k:
        index.ef_search = chosen - 1
        assert recall_at(index, queries, truth, k) < 0.97
    index.ef_search = 64
    assert index.tune(queries, k, 0.97, ground_truth=truth) == chosen


@pytest.mark.parametrize("codes", ["pq", "sq8", "fp16"])
def test_approximate_storage_needs_ground_truth(clustered, codes):
    rows, queries = clustered
    index = vorn.IVFIndex(DIM, 100, nprobe=7)
    if codes == "pq":
        index.enable_pq(4, 16)
    else:
        index.enable_sq(codes)
    index.train(rows, seed=1)
    index.add(rows)
    with pytest.raises(ValueError, match="ground_truth is required"):
        index.tune(queries, 10, 0.3)
    assert index.nprobe == 7
    truth = exact_ids(rows, queries, 10)
    chosen = index.tune(queries, 10, 0.3, ground_truth=truth)
    assert index.nprobe == chosen and recall_at(index, queries, truth, 10) >= 0.3


def test_tune_of_pq_codes_may_fall_short(clustered):
    rows, queries = clustered
    index = vorn.IVFIndex(DIM, 100, nprobe=7)
    index.enable_pq(4, 16)
    index.train(rows, seed=1)
    index.add(rows)
    truth = exact_ids(rows, queries, 10)
    # PQ codes of 4 bytes cannot find every true neighbour: the target is
    # out of reach even at nprobe = nlist, and nprobe stays as it was.
    with pytest.raises(ValueError, match="not reached even at nprobe = 100"):
        index.tune(queries, 10, 1.0, ground_truth=truth)
    assert index.nprobe == 7
    chosen = index.tune(queries, 10, 0.3, ground_truth=truth)
    assert index.nprobe == chosen and recall_at(index, queries, truth, 10) >= 0.3


def test_tune_refuses_bad_arguments(clustered):
    rows, queries = clustered
    ivf = vorn.IVFIndex(DIM, 100, nprobe=5)
    ivf.train(rows, seed=1)
    ivf.add(rows[:500])
    hnsw = vorn.HNSWIndex(DIM)
    hnsw.add(rows[:500])
    truth = exact_ids(rows[:500], queries, 10)
    cases = [
        ((queries, 10, 0.0), {}, ValueError, r"target_recall must be in \(0, 1\]"),
        ((queries, 10, 1.5), {}, ValueError, r"target_recall must be in \(0, 1\]"),
        ((queries, 10, float("nan")), {}, ValueError, r"target_recall must be in \(0, 1\]"),
        ((queries, 0, 0.9), {}, ValueError, "k must be >= 1"),
        ((queries[:0], 10, 0.9), {}, ValueError, "at least one query"),
        ((queries[:, :4], 10, 0.9), {}, ValueError, "dimension"),
        ((queries, 10, 0.9), {"ground_truth": truth[:3]}, ValueError, "one row per query"),
        ((queries, 10, 0.9), {"ground_truth": truth[0]}, ValueError, "2-D"),
        ((queries, 10, 0.9), {"ground_truth": truth.astype(np.float64)}, TypeError, "integers"),
    ]
    for index, setting in ((ivf, "nprobe"), (hnsw, "ef_search")):
        before = getattr(index, setting)
        for args, kwargs, error, match in cases:
            with pytest.raises(error, match=match):
                index.tune(*args, **kwargs)
            assert getattr(index, setting) == before


def test_tune_needs_a_trained_index_with_vectors(clustered):
    rows, queries = clustered
    untrained = vorn.IVFIndex(DIM, 100)
    with pytest.raises(RuntimeError, match="train"):
        untrained.tune(queries, 10, 0.9)
    empty = vorn.IVFIndex(DIM, 100)
    empty.train(rows, seed=1)
    with pytest.raises(ValueError, match="vectors in the index"):
        empty.tune(queries, 10, 0.9)
    with pytest.raises(ValueError, match="vectors in the index"):
        vorn.HNSWIndex(DIM).tune(queries, 10, 0.9)

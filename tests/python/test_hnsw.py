"""HNSWIndex bindings: recall against a NumPy oracle under each metric, batch
rows equal to single queries, filtered search, removal and compaction, seed
determinism, argument checks, copies and files."""
import copy
import pickle

import numpy as np
import pytest

import vorn

DIM = 32
K = 10
METRIC_ERROR = "metric must be a vorn.Metric or one of 'l2', 'ip', 'cosine'"


@pytest.fixture(scope="module")
def mixture():
    """5,000 rows and 200 queries from one Gaussian mixture of 50 centres in
    32 dimensions (queries are fresh draws, not rows)."""
    rng = np.random.default_rng(11)
    means = rng.standard_normal((50, DIM)).astype(np.float32) * 3

    def draw(m):
        return (means[rng.integers(0, 50, m)] + rng.standard_normal((m, DIM))).astype(np.float32)

    return draw(5000), draw(200)


def oracle_distances(data, queries, metric):
    """(queries, rows) distances in float64 as the metric defines them."""
    a, b = queries.astype(np.float64), data.astype(np.float64)
    if metric == "l2":
        return (a * a).sum(1)[:, None] - 2 * a @ b.T + (b * b).sum(1)[None, :]
    if metric == "ip":
        return -(a @ b.T)
    a = a / np.linalg.norm(a, axis=1, keepdims=True)
    b = b / np.linalg.norm(b, axis=1, keepdims=True)
    return 1 - a @ b.T


def oracle(data, queries, metric, k=K, permitted=None):
    """Ids of the k nearest rows per query (among `permitted` row ids)."""
    d = oracle_distances(data, queries, metric)
    if permitted is not None:
        mask = np.full(len(data), np.inf)
        mask[permitted] = 0
        d = d + mask
    return np.argsort(d, axis=1, kind="stable")[:, :k]


def recall(found, truth):
    return np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found.tolist(), truth.tolist())])


def built(data, **kwargs):
    index = vorn.HNSWIndex(DIM, **kwargs)
    index.add(data)
    return index


@pytest.fixture(scope="module")
def l2_index(mixture):
    return built(mixture[0])


def assert_same(a, b):
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])


@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
def test_recall_and_batch_rows_equal_single_queries(mixture, metric):
    data, queries = mixture
    index = built(data, metric=metric)
    assert index.metric is vorn.Metric[metric.upper()]
    assert (index.size(), index.ef_search, index.M, index.ef_construction, index.seed) == (5000, 64, 16, 200, 0)
    ids, dists = index.batch_query(queries, K)
    assert recall(ids, oracle(data, queries, metric)) >= 0.95
    # The distances are the metric's, of the rows returned, nearest first.
    want = np.take_along_axis(oracle_distances(data, queries, metric), ids, axis=1)
    np.testing.assert_allclose(dists, want, rtol=1e-4, atol=1e-3)
    assert (np.diff(dists, axis=1) >= 0).all()
    for i in range(0, len(queries), 7):
        got = index.query(queries[i], K)
        np.testing.assert_array_equal(got[0], ids[i])
        np.testing.assert_array_equal(got[1], dists[i])


def test_ef_search(mixture, l2_index):
    data, queries = mixture
    truth = oracle(data, queries, "l2")
    by_ef = {}
    for ef in (1, 16, 256):
        l2_index.ef_search = ef
        ids, _ = l2_index.batch_query(queries, K)
        # ef below k searches with k: k results all the same.
        assert (ids >= 0).all()
        by_ef[ef] = recall(ids, truth)
    l2_index.ef_search = 64
    assert by_ef[1] <= by_ef[16] <= by_ef[256]
    assert by_ef[256] >= 0.99
    # k beyond the size: every row once, then padding.
    small = built(data[:30])
    ids, dists = small.batch_query(queries[:2], 40)
    assert sorted(ids[0, :30]) == list(range(30)) and (ids[:, 30:] == -1).all() and np.isinf(dists[:, 30:]).all()


@pytest.mark.parametrize("share", [0.01, 0.3])
def test_filtered_search(mixture, l2_index, share):
    data, queries = mixture
    rng = np.random.default_rng(5)
    permitted = np.sort(rng.choice(len(data), int(len(data) * share), replace=False))
    truth = oracle(data, queries, "l2", permitted=permitted)
    allowed = l2_index.filtered(allow=permitted)
    ids, dists = allowed.batch_query(queries, K)
    assert (ids >= 0).all(), "k results whenever k permitted vectors exist"
    assert np.isin(ids, permitted).all()
    assert recall(ids, truth) >= 0.9
    for i in range(0, len(queries), 9):
        assert_same(allowed.query(queries[i], K), (ids[i], dists[i]))
    # Denying the complement permits the same rows.
    denied = l2_index.filtered(deny=np.setdiff1d(np.arange(len(data)), permitted))
    assert_same(denied.batch_query(queries, K), (ids, dists))


def test_remove_and_compact_keep_ids(mixture):
    data, queries = mixture
    index = built(data[:3000])
    drop = np.arange(0, 3000, 3)
    live = np.setdiff1d(np.arange(3000), drop)
    assert index.remove(drop) == len(drop)
    assert index.remove(drop[:5]) == 0
    truth = live[oracle(data[live], queries, "l2")]

    def check():
        assert index.size() == len(live)
        ids, _ = index.batch_query(queries, K)
        assert not np.isin(ids, drop).any()
        assert recall(ids, truth) >= 0.95
        np.testing.assert_array_equal(index.contains(np.arange(3000)), np.isin(np.arange(3000), live))
        np.testing.assert_array_equal(index.get(live[::7]), data[live[::7]])
        return ids

    check()
    index.compact()
    check()  # the repaired graph may answer differently, never with a removed id
    # New ids continue after the last one ever issued.
    index.add(data[3000:3002])
    np.testing.assert_array_equal(index.query(data[3001], 1)[0], [3001])
    with pytest.raises(ValueError, match="^id 3 is not in the index$"):
        index.get([3])


def test_custom_ids(mixture):
    data, queries = mixture
    ids = np.arange(2000, dtype=np.int64) * 11 + 7
    index = vorn.HNSWIndex(DIM, custom_ids=True)
    with pytest.raises(ValueError, match="^ids are required: this index was created with custom ids$"):
        index.add(data[:10])
    index.add(data[:2000], ids=ids)
    assert index.custom_ids
    found, _ = index.batch_query(queries, K)
    assert recall(found, ids[oracle(data[:2000], queries, "l2")]) >= 0.95


def test_same_seed_same_bytes(mixture):
    data = mixture[0][:2000]
    vorn.set_num_threads(1)
    a, b = built(data, seed=17), built(data, seed=17)
    assert a.serialize() == b.serialize()
    assert built(data, seed=18).serialize() != a.serialize()
    # Adding in two calls links the same rows in the same order.
    c = vorn.HNSWIndex(DIM, seed=17)
    c.add(data[:700])
    c.add(data[700:])
    assert c.serialize() == a.serialize()


BAD_CONSTRUCTION = [
    ({"dim": 0}, ValueError, "dim must be >= 1"),
    ({"M": 1}, ValueError, r"M must be in \[2, 1024\]"),
    ({"M": 1025}, ValueError, r"M must be in \[2, 1024\]"),
    ({"ef_construction": 0}, ValueError, "ef_construction must be >= 1"),
    ({"metric": "L2"}, ValueError, METRIC_ERROR),
    ({"metric": 1}, ValueError, METRIC_ERROR),
    ({"metric": vorn.PQDistance.ADC}, ValueError, METRIC_ERROR),
    ({"M": -1}, TypeError, None),
    ({"seed": -1}, TypeError, None),
    ({"seed": 2**64}, TypeError, None),
    ({"custom_ids": 1}, TypeError, None),
    ({"metric": None}, TypeError, None),
]


@pytest.mark.parametrize("kwargs, error, message", BAD_CONSTRUCTION)
def test_bad_construction(kwargs, error, message):
    args = {"dim": DIM, **kwargs}
    with pytest.raises(error, match=None if message is None else f"^{message}$"):
        vorn.HNSWIndex(**args)


def test_bad_settings_change_nothing(mixture):
    data, queries = mixture
    index = built(data[:2500], M=8, ef_construction=50)
    index.ef_search = 20
    before = index.batch_query(queries, K), index.serialize()
    for value, error in [(0, ValueError), (-1, TypeError), (2.5, TypeError), (None, TypeError)]:
        with pytest.raises(error) as info:
            index.ef_search = value
        if error is ValueError:
            assert str(info.value) == "ef_search must be >= 1"
    for name, value in [("M", 4), ("ef_construction", 10), ("seed", 1)]:
        with pytest.raises(AttributeError):
            setattr(index, name, value)
    with pytest.raises(ValueError, match="^vector dimension does not match index dimension$"):
        index.add(data[:5, :8])
    with pytest.raises(ValueError, match="^ids are not accepted: this index was created without custom ids$"):
        index.add(data[:5], ids=range(5))
    assert index.ef_search == 20 and (index.M, index.ef_construction) == (8, 50)
    assert_same(index.batch_query(queries, K), before[0])
    assert index.serialize() == before[1]


COPIES = {
    "pickle": lambda index, tmp_path: pickle.loads(pickle.dumps(index)),
    "deepcopy": lambda index, tmp_path: copy.deepcopy(index),
    "copy": lambda index, tmp_path: copy.copy(index),
    "deserialize": lambda index, tmp_path: vorn.deserialize(index.serialize()),
    "save+load": lambda index, tmp_path: (index.save(tmp_path / "g.vorn"), vorn.load(tmp_path / "g.vorn"))[1],
}


@pytest.mark.parametrize("how", COPIES)
def test_copies_answer_identically(mixture, tmp_path, how):
    data, queries = mixture
    index = vorn.HNSWIndex(DIM, M=6, ef_construction=40, metric="cosine", custom_ids=True, seed=4)
    index.add(data[:2500], ids=np.arange(2500) + 10**9)
    index.remove(np.arange(0, 2500, 5) + 10**9)
    index.compact()  # ids kept through a compaction
    index.ef_search = 12
    other = COPIES[how](index, tmp_path)
    assert type(other) is vorn.HNSWIndex and other is not index
    assert (other.M, other.ef_construction, other.ef_search, other.seed, other.metric, other.custom_ids) == \
        (6, 40, 12, 4, vorn.Metric.COSINE, True)
    assert_same(other.batch_query(queries, K), index.batch_query(queries, K))
    assert other.serialize() == index.serialize()
    # Copies are independent of the original.
    other.add(data[2500:2600], ids=np.arange(100))
    assert other.size() == index.size() + 100


def test_refine_over_hnsw(mixture):
    data, queries = mixture
    base = vorn.HNSWIndex(DIM, M=8, ef_construction=64)
    refine = vorn.RefineIndex(base, k_factor=2)
    refine.add(data)
    assert base.size() == refine.size() == 5000
    with pytest.raises(ValueError, match="^cannot add on the base of a RefineIndex"):
        base.add(data[:1])
    ids, dists = refine.batch_query(queries, K)
    assert recall(ids, oracle(data, queries, "l2")) >= 0.95
    want = np.take_along_axis(oracle_distances(data, queries, "l2"), ids, axis=1)
    np.testing.assert_allclose(dists, want, rtol=1e-4, atol=1e-3)
    restored = pickle.loads(pickle.dumps(refine))
    assert type(restored.base) is vorn.HNSWIndex and restored.base.M == 8
    assert_same(restored.batch_query(queries, K), (ids, dists))

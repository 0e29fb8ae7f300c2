"""Metrics: inner product (IP) and cosine (COSINE) beside squared L2. Flat and
Refine answers against a float64 NumPy oracle; batches equal single queries
bit for bit on every plan (BLAS-prefiltered, row by row, filtered, ties);
ids, removal, compaction, stored vectors (unit vectors for COSINE), NaN and
infinities; files, bytes and copies carry the metric; metric arguments."""
import copy
import pickle

import numpy as np
import pytest

import vorn

D = 24  # >= FlatIndex's prefilter dimension (16)
NQ = 12  # >= its prefilter batch (8)
K = 7
METRICS = ["ip", "cosine"]
MEMBER = {"l2": vorn.Metric.L2, "ip": vorn.Metric.IP, "cosine": vorn.Metric.COSINE}
EPS = 2.0 ** -24  # float32 unit roundoff
MAGIC = b"VORN"


@pytest.fixture
def rows(rng):
    """300 stored rows and NQ queries, normal in D dimensions."""
    return (rng.standard_normal((300, D)).astype(np.float32),
            rng.standard_normal((NQ, D)).astype(np.float32))


def unit(x):
    """Rows scaled to unit length in float64 (zero rows stay zero)."""
    x = np.asarray(x, np.float64)
    norm = np.linalg.norm(x, axis=-1, keepdims=True)
    return np.divide(x, norm, out=np.zeros_like(x), where=norm > 0)


def oracle(metric, data, queries):
    """(distances, error bound) of every (query, row) pair in float64: -dot
    for IP, 1 - cos for COSINE; the bound covers a float32 dot product of D
    terms (and, for COSINE, the rounding of the normalised vectors)."""
    if metric == "ip":
        q, x = np.asarray(queries, np.float64), np.asarray(data, np.float64)
        return -(q @ x.T), (D + 2) * EPS * (np.abs(q) @ np.abs(x).T)
    q, x = unit(queries), unit(data)
    return 1.0 - q @ x.T, (D + 6) * EPS * (np.abs(q) @ np.abs(x).T) + EPS


def flat(metric, data, custom_ids=False):
    """A FlatIndex of data; with custom ids, row i has id 7 i + 3."""
    index = vorn.FlatIndex(D, metric=metric, custom_ids=custom_ids)
    index.add(data, ids=np.arange(len(data)) * 7 + 3 if custom_ids else None)
    return index


def assert_same(got, want):
    """Equal answers, bit for bit: ids, distances and their order."""
    np.testing.assert_array_equal(got[0], want[0])
    assert np.asarray(got[1]).tobytes() == np.asarray(want[1]).tobytes()


def assert_batch_is_single(queryable, queries, k):
    """Every row of a batch (the whole batch, one row, a small batch below the
    prefilter size) answers exactly as the same query alone."""
    ids, dists = queryable.batch_query(queries, k)
    small_ids, small_dists = queryable.batch_query(queries[:3], k)
    for i, q in enumerate(queries):
        alone = queryable.query(q, k)
        found = ids[i] >= 0
        assert_same((ids[i][found], dists[i][found]), alone)
        assert_same(queryable.batch_query(queries[i:i + 1], k), (ids[i:i + 1], dists[i:i + 1]))
        if i < 3:
            assert_same((small_ids[i], small_dists[i]), (ids[i], dists[i]))
    return ids, dists


# ---- Flat against the oracle --------------------------------------------------

def check_against_oracle(want, bound, ids, dists):
    """ids / dists (rows of a batch answer) against the oracle's distances
    want and their error bound: each distance within its bound, nearest
    first, and the ids the oracle's own top K wherever no two of its first
    K + 1 distances come within the bounds of each other (elsewhere: ids
    no farther than the oracle's K-th by more than the bounds). Returns how
    many rows had no such near-tie."""
    clear_rows = 0
    for i in range(len(ids)):
        got = want[i][ids[i]]
        assert (np.abs(dists[i] - got) <= bound[i][ids[i]]).all()
        assert (np.diff(dists[i]) >= 0).all()
        order = np.argsort(want[i], kind="stable")[:K + 1]
        if (np.diff(want[i][order]) > 2 * bound[i].max()).all():
            np.testing.assert_array_equal(ids[i], order[:K])
            clear_rows += 1
        else:
            assert (got <= want[i][order[K - 1]] + 2 * bound[i].max()).all()
    return clear_rows


@pytest.mark.parametrize("metric", METRICS)
def test_flat_answers_are_the_oracles(metric, rows):
    data, queries = rows
    index = flat(metric, data)
    assert index.metric is MEMBER[metric]
    want, bound = oracle(metric, data, queries)
    # The prefiltered batch, a batch below its size, single queries.
    assert check_against_oracle(want, bound, *index.batch_query(queries, K)) >= NQ - 2
    check_against_oracle(want[:3], bound[:3], *index.batch_query(queries[:3], K))
    for i in range(NQ):
        ids, dists = index.query(queries[i], K)
        check_against_oracle(want[i:i + 1], bound[i:i + 1], ids[None], dists[None])
    if metric == "ip":  # the similarity is the distance negated
        ids, dists = index.query(queries[0], K)
        np.testing.assert_allclose(-dists, data[ids].astype(np.float64) @ queries[0], rtol=1e-5)


@pytest.mark.parametrize("metric", METRICS)
def test_batches_equal_single_queries_with_ties_and_filters(metric, rows):
    data, queries = rows
    # Exact duplicates tie under both metrics; rows scaled by powers of two
    # also tie under COSINE (their normalised forms are the same floats).
    stored = np.concatenate([data[:150], data[:20], 2 * data[20:30], 0.5 * data[30:40]])
    index = flat(metric, stored)
    asked = np.concatenate([queries, data[:4], 4 * data[25:29]])  # stored rows as queries: ties at the top
    ids, dists = assert_batch_is_single(index, asked, K)
    for i in range(len(asked)):  # ties go to the lower id
        tied = dists[i][1:] == dists[i][:-1]
        assert (ids[i][1:][tied] > ids[i][:-1][tied]).all()
    assert ids[NQ, 0] == 0 and ids[NQ, 1] == 150 and dists[NQ, 0] == dists[NQ, 1]
    if metric == "cosine":  # 4 * data[25] is data[25]'s direction: rows 25 and 175 (2 * data[25]) tie first
        assert ids[NQ + 4, :2].tolist() == [25, 175] and dists[NQ + 4, 0] == dists[NQ + 4, 1]

    # Filtered views, sparse (row by row) and dense (the prefiltered plan with
    # the filter), one list for all rows and one per row: each view answers
    # as a FlatIndex holding only the permitted rows under the same ids.
    every = np.arange(len(stored))
    for allow in (every[::17], every[every % 5 != 0]):
        view = index.filtered(allow=allow)
        got = assert_batch_is_single(view, asked, K)
        alone = vorn.FlatIndex(D, custom_ids=True, metric=metric)
        alone.add(stored[allow], ids=allow)
        assert_same(got, alone.batch_query(asked, K))
    per_row = index.filtered(allow=[every[i % 3::3] for i in range(len(asked))])
    got_ids, got_dists = per_row.batch_query(asked, K)
    for i, q in enumerate(asked):
        alone = index.filtered(allow=every[i % 3::3])
        assert_same((got_ids[i], got_dists[i]), alone.query(q, K))


@pytest.mark.parametrize("metric", METRICS)
def test_custom_ids_remove_compact_and_get(metric, rows):
    data, queries = rows
    index = flat(metric, data, custom_ids=True)
    ids = np.arange(len(data)) * 7 + 3
    gone = ids[::4]
    assert index.remove(gone) == len(gone)
    live = np.setdiff1d(ids, gone)
    want, _ = oracle(metric, data[(live - 3) // 7], queries)
    got_ids, got_dists = index.batch_query(queries, K)
    np.testing.assert_array_equal(got_ids, live[np.argsort(want, axis=1, kind="stable")[:, :K]])
    before = assert_batch_is_single(index, queries, K)
    index.compact()
    assert_same(index.batch_query(queries, K), before)
    assert_batch_is_single(index, queries, K)

    stored = index.get(live[::-9])
    expected = data[(live[::-9] - 3) // 7]
    if metric == "ip":
        np.testing.assert_array_equal(stored, expected)
    else:  # stored normalised: unit vectors in the rows' directions
        np.testing.assert_array_max_ulp(stored, unit(expected).astype(np.float32), maxulp=1)
    with pytest.raises(ValueError, match=f"^id {gone[2]} is not in the index$"):
        index.get([live[0], gone[2]])


def test_cosine_is_scale_free_and_zero_vectors_stay_zero(rows):
    data, queries = rows
    index = flat("cosine", data[:50])
    index.add(np.zeros((2, D), np.float32))  # ids 50, 51
    index.add(np.full((1, D), -0.0, np.float32))  # id 52
    index.add(4 * data[:5])  # ids 53..57: the directions of rows 0..4
    stored = index.get([50, 52, 53])
    assert (stored[:2] == 0).all() and not np.signbit(stored[:2]).any()
    np.testing.assert_array_equal(stored[2], index.get([0])[0])
    # A query and the same query scaled by a power of two answer alike.
    assert_same(index.batch_query(queries * 8, K), index.batch_query(queries, K))
    assert_same(index.query(queries[0] / 16, K), index.query(queries[0], K))
    # Zero rows lie at distance 1 from every query.
    ids, dists = index.query(queries[0], 58)
    assert dists[np.isin(ids, [50, 51, 52])].tolist() == [1.0, 1.0, 1.0]
    # A zero query lies at distance 1 from every row: all tie, in id order.
    ids, dists = index.query(np.zeros(D, np.float32), 10)
    assert ids.tolist() == list(range(10)) and (dists == 1.0).all()
    # Scale-free also at the ends of float32's range (normalised in double).
    tiny = vorn.FlatIndex(D, metric="cosine")
    tiny.add(np.stack([data[0] * 1e-30, data[0] * 1e30]).astype(np.float32))
    np.testing.assert_allclose(np.linalg.norm(tiny.get([0, 1]), axis=1), 1.0, rtol=1e-6)
    assert np.abs(tiny.query(data[0], 2)[1]).max() < 1e-6


def test_nan_and_infinity():
    """IP: the dot's own arithmetic (inf - inf and 0 * inf are NaN); NaN
    distances rank after every number, in id order, as under L2. COSINE: a
    vector with an infinite element normalises to NaN there and 0 elsewhere,
    one with a NaN element to all NaN; their distances are NaN."""
    inf, nan = np.inf, np.nan
    stored = np.array([[1, 2, 0, 0], [inf, 0, 0, 0], [0, 1, 0, 0], [nan, 0, 0, 0], [-inf, 1, 0, 0],
                       [0, 0, 0, 0]], np.float32)
    cases = [
        ("l2", [1, 1, 0, 0], [0, 2, 5, 1, 4, 3], [1, 1, 2, inf, inf, nan]),
        ("ip", [1, 1, 0, 0], [1, 0, 2, 5, 4, 3], [-inf, -3, -1, 0, inf, nan]),
        ("ip", [0, 1, 0, 0], [0, 2, 5, 1, 3, 4], [-2, -1, 0, nan, nan, nan]),
        ("cosine", [0, 3, 0, 0], [2, 0, 5, 1, 3, 4], [0, 1 - 2 / 5 ** 0.5, 1, nan, nan, nan]),
        ("cosine", [inf, 1, 0, 0], [0, 1, 2, 3, 4, 5], [nan] * 6),
    ]
    for metric, q, want_ids, want_dists in cases:
        index = vorn.FlatIndex(4, metric=metric)
        index.add(stored)
        q = np.array(q, np.float32)
        ids, dists = index.query(q, 6)
        assert ids.tolist() == want_ids, (metric, q)
        np.testing.assert_allclose(dists, np.array(want_dists, np.float32), rtol=1e-6, err_msg=f"{metric} {q}")
        assert_same(index.batch_query(q[None], 6), (ids[None], dists[None]))
    index = vorn.FlatIndex(4, metric="cosine")
    index.add(stored)
    np.testing.assert_array_equal(index.get([1, 3, 4]), [[nan, 0, 0, 0], [nan] * 4, [nan, 0, 0, 0]])


# ---- RefineIndex --------------------------------------------------------------

@pytest.mark.parametrize("metric", METRICS)
def test_refine_reranks_in_its_bases_metric(metric, rows):
    data, queries = rows
    exact = flat(metric, data)
    over_flat = vorn.RefineIndex(vorn.FlatIndex(D, metric=metric), k_factor=2)
    over_flat.add(data)
    assert over_flat.metric is MEMBER[metric]
    assert_same(over_flat.batch_query(queries, K), exact.batch_query(queries, K))
    assert_batch_is_single(over_flat, queries, K)

    # Over an approximate base: every distance returned is the exact one,
    # nearest first.
    ivf = vorn.IVFIndex(D, 100, nprobe=100, metric=metric)
    ivf.enable_pq(4, 16)
    ivf.train(data, max_iters=4, seed=2)
    refine = vorn.RefineIndex(ivf, k_factor=4)
    refine.add(data)
    assert refine.metric is MEMBER[metric] and refine.base.metric is MEMBER[metric]
    ids, dists = refine.batch_query(queries, K)
    all_ids, all_dists = exact.batch_query(queries, len(data))
    for i in range(NQ):
        by_id = dict(zip(all_ids[i].tolist(), all_dists[i].tolist()))
        assert dists[i].tolist() == [by_id[j] for j in ids[i].tolist()]
        assert (np.diff(dists[i]) >= 0).all()

    # The two halves (as vorn_ray calls them) normalise COSINE queries too:
    # scaled queries re-rank every row to the same answer.
    candidates = np.tile(np.arange(len(data), dtype=np.int64), (NQ, 1))
    scale = 4 if metric == "cosine" else 1
    assert_same(over_flat.batch_rerank(queries * scale, candidates, K), exact.batch_query(queries, K))
    assert_same(over_flat.batch_query_base(queries * scale, K), exact.batch_query(queries, K))


# ---- IVF ------------------------------------------------------------------------

def trained(metric, data, pq=None, nprobe=6):
    index = vorn.IVFIndex(D, 100, nprobe=nprobe, metric=metric)
    if pq is not None:
        index.enable_pq(*pq)
    index.train(data, max_iters=5, seed=4)
    return index


@pytest.mark.parametrize("metric", METRICS)
def test_ivf_probing_every_list(metric, rows):
    """At nprobe = nlist, IVF-Flat is exact; IVF-PQ's distances are the
    metric's to the decoded vectors (get: centroid plus decoded residual)
    and recall most of the oracle's neighbours (an index scoring by L2
    instead recalls 0.38 of IP's, 0.61 of COSINE's here)."""
    data, queries = rows
    want, bound = oracle(metric, data, queries)
    ivf_flat = trained(metric, data, nprobe=100)
    ivf_flat.add(data)
    assert check_against_oracle(want, bound, *ivf_flat.batch_query(queries, K)) >= NQ - 2
    for i in range(NQ):
        ids, dists = ivf_flat.query(queries[i], K)
        check_against_oracle(want[i:i + 1], bound[i:i + 1], ids[None], dists[None])

    ivf_pq = trained(metric, data, pq=(8, 64), nprobe=100)
    ivf_pq.add(data)
    ids, dists = ivf_pq.batch_query(queries, K)
    for i in range(NQ):
        decoded = ivf_pq.get(ids[i]).astype(np.float64)
        q = queries[i] if metric == "ip" else unit(queries[i])
        exact = -(decoded @ q) if metric == "ip" else 1.0 - decoded @ q
        assert (np.abs(dists[i] - exact) <= (D + 2) * EPS * (np.abs(decoded) @ np.abs(q))).all()
        assert (np.diff(dists[i]) >= 0).all()
    truth = np.argsort(want, axis=1, kind="stable")[:, :K]
    recall = np.mean([len(np.intersect1d(ids[i], truth[i])) / K for i in range(NQ)])
    assert recall >= 0.7, recall


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("pq", [None, (4, 16)], ids=["ivf-flat", "ivf-pq"])
def test_ivf_batches_equal_single_queries(metric, pq, rows):
    data, queries = rows
    index = trained(metric, data, pq=pq)
    index.add(np.concatenate([data, data[:30]]))  # duplicates: exact ties
    index.remove(np.arange(0, 330, 11))
    asked = np.concatenate([queries, data[1:5]])
    assert_batch_is_single(index, asked, K)
    assert_batch_is_single(index.filtered(allow=np.arange(0, 330, 2)), asked, K)


@pytest.mark.parametrize("metric", METRICS)
def test_ivf_pq_refuses_what_only_l2_has(metric, rows):
    """Precomputed tables and SDC are L2's: refused with ValueError, changing
    nothing, before and after training."""
    data, queries = rows
    index = vorn.IVFIndex(D, 100, nprobe=6, metric=metric)
    index.enable_pq(4, 16)
    for step in ("untrained", "trained"):
        if step == "trained":
            index.train(data, max_iters=3, seed=1)
            index.add(data)
            before = index.batch_query(queries, K)
        with pytest.raises(ValueError, match="^precomputed tables apply only to the L2 metric: inner-product "
                                             "tables are already shared by every list$"):
            index.precomputed_tables = True
        assert index.precomputed_tables is False
        with pytest.raises(ValueError, match="^PQDistance.SDC applies only to the L2 metric$"):
            index.pq_distance = vorn.PQDistance.SDC
        assert index.pq_distance is vorn.PQDistance.ADC
        index.precomputed_tables = False  # asking for what it has is fine
        index.pq_distance = vorn.PQDistance.ADC
    assert_same(index.batch_query(queries, K), before)
    # make_index with PQ options builds the same: no tables once trained.
    opts = vorn.IndexOptions()
    opts.metric, opts.pq_subspaces, opts.pq_centroids = metric, 4, 16
    made = vorn.make_index(vorn.IndexType.IVF, D, opts)
    made.train(data, max_iters=3, seed=1)
    assert made.metric is MEMBER[metric] and made.precomputed_tables is False


# ---- files, bytes and copies ----------------------------------------------------

def filled(kind, metric, data):
    if kind == "flat":
        index = vorn.FlatIndex(D, custom_ids=True, metric=metric)
        index.add(data, ids=np.arange(len(data)) * 2)
        index.remove([4, 8])
        return index
    if kind == "refine":
        index = vorn.RefineIndex(vorn.FlatIndex(D, metric=metric), k_factor=3)
    else:
        index = vorn.IVFIndex(D, 100, nprobe=20, metric=metric)
        index.enable_pq(4, 16)
        index.train(data, max_iters=3, seed=1)
    index.add(data)
    index.remove([2])
    return index


FILE_KIND = {"flat": 1, "ivf": 2, "refine": 3}


@pytest.mark.parametrize("metric", ["l2"] + METRICS)
@pytest.mark.parametrize("kind", ["flat", "ivf", "refine"])
def test_files_bytes_and_copies_keep_the_metric(kind, metric, rows, tmp_path):
    data, queries = rows
    index = filled(kind, metric, data)
    raw = index.serialize()
    headers = [at for at in range(len(raw)) if raw.startswith(MAGIC, at)]
    assert headers[0] == 0 and len(headers) == (2 if kind == "refine" else 1)
    for at in headers:  # the file's header and a RefineIndex's nested base header
        version = int.from_bytes(raw[at + 4:at + 8], "little")
        if metric == "l2":
            assert version == 2  # the bytes of releases before metrics
        else:
            assert version == 4 and raw[at + 9] == MEMBER[metric].value
    assert raw[8] == FILE_KIND[kind]

    path = tmp_path / "index.vorn"
    index.save(path)
    assert path.read_bytes() == raw
    want = index.batch_query(queries, K)
    copies = [vorn.load(path), vorn.deserialize(raw), pickle.loads(pickle.dumps(index)), copy.copy(index),
              copy.deepcopy(index)]
    for other in copies:
        assert type(other) is type(index) and other.metric is MEMBER[metric]
        assert_same(other.batch_query(queries, K), want)
        assert other.serialize() == raw
        if kind == "refine":
            assert other.base.metric is MEMBER[metric]


@pytest.mark.parametrize("metric", METRICS)
def test_ivf_copies_carry_no_tables_setting(metric, rows):
    """Loading leaves an IP or COSINE index without precomputed tables, as it
    was made: its pickles are the bytes alone, whatever precomputed_tables was
    set to, and a pickle that asks for tables is refused, changing nothing."""
    data, queries = rows
    index = filled("ivf", metric, data)
    index.nprobe = 7
    refine = vorn.RefineIndex(trained(metric, data, pq=(4, 16)))
    refine.add(data)
    for setting in (None, False):
        if setting is not None:
            index.precomputed_tables = refine.base.precomputed_tables = setting
        for original in (index, refine):
            assert original.__reduce__() == (vorn._unpickle_index, (original.serialize(),))
        for other in (pickle.loads(pickle.dumps(index)), copy.deepcopy(index)):
            assert other.metric is MEMBER[metric] and other.precomputed_tables is False and other.nprobe == 7
            assert_same(other.batch_query(queries, K), index.batch_query(queries, K))
    with pytest.raises(ValueError, match="^precomputed tables apply only to the L2 metric"):
        vorn._unpickle_index(index.serialize(), {"precomputed_tables": True})
    with pytest.raises(ValueError, match="^precomputed tables apply only to the L2 metric"):
        vorn._restore_settings(refine, {"base": {"precomputed_tables": True}})
    assert refine.base.precomputed_tables is False


# ---- metric arguments -----------------------------------------------------------

METRIC_ERROR = "^metric must be a vorn.Metric or one of 'l2', 'ip', 'cosine'$"

ACCEPTED = [(vorn.Metric.L2, vorn.Metric.L2), (vorn.Metric.IP, vorn.Metric.IP),
            (vorn.Metric.COSINE, vorn.Metric.COSINE), ("l2", vorn.Metric.L2), ("ip", vorn.Metric.IP),
            ("cosine", vorn.Metric.COSINE), (np.str_("cosine"), vorn.Metric.COSINE)]
# Only the members and their exact lower-case names: no other spelling, no
# integer values (the members are not ints), no other enumeration.
REFUSED = ["L2", "IP", "Cosine", "l1", "", " ip", "ip\0", b"ip", 0, 1, 2, True, 1.0, vorn.PQDistance.ADC,
           vorn.IndexType.Flat, [vorn.Metric.IP], vorn.Metric]

MAKERS = {
    "FlatIndex": lambda metric: vorn.FlatIndex(D, metric=metric),
    "IVFIndex": lambda metric: vorn.IVFIndex(D, 100, metric=metric),
    "make_index": lambda metric: vorn.make_index(vorn.IndexType.IVF, D, with_metric(metric)),
}


def with_metric(metric):
    opts = vorn.IndexOptions()
    opts.metric = metric
    return opts


@pytest.mark.parametrize("maker", MAKERS)
def test_metric_arguments(maker):
    make = MAKERS[maker]
    assert make(vorn.Metric.L2).metric is vorn.Metric.L2
    for given, member in ACCEPTED:
        assert make(given).metric is member, given
    for bad in REFUSED:
        with pytest.raises(ValueError, match=METRIC_ERROR):
            make(bad)
    # None is refused by the binding's own type check, before the parser.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        make(None)


def test_defaults_and_options():
    assert vorn.FlatIndex(D).metric is vorn.Metric.L2
    assert vorn.IVFIndex(D, 100).metric is vorn.Metric.L2
    opts = vorn.IndexOptions()
    assert opts.metric is vorn.Metric.L2
    assert vorn.make_index(vorn.IndexType.Flat, D).metric is vorn.Metric.L2
    opts.metric = "ip"
    for bad in REFUSED + [None]:
        with pytest.raises((ValueError, TypeError)):
            opts.metric = bad
        assert opts.metric is vorn.Metric.IP  # the refused value changed nothing
    for kind in (vorn.IndexType.Flat, vorn.IndexType.IVF):
        assert vorn.make_index(kind, D, opts).metric is vorn.Metric.IP
    with pytest.raises(AttributeError):
        vorn.FlatIndex(D).metric = vorn.Metric.IP
    # A bad metric is refused before the engine checks the other arguments.
    with pytest.raises(ValueError, match=METRIC_ERROR):
        vorn.IVFIndex(D, 5, metric="dot")

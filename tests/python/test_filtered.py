"""Index.filtered(allow=..., deny=...): views whose queries search only some
ids. Flat answers equal those of an index holding only the permitted rows;
IVF answers are the permitted entries of the probed lists; Refine still
returns k; views follow the index through add, remove and compact; bad
arguments are refused; one view serves many threads."""
import gc

import numpy as np
import pytest

import vorn
from support import run_threads

DIM = 24  # wide enough for the exact batch path's BLAS prefilter
ROWS = 500
K = 10


@pytest.fixture(scope="module")
def rows():
    rng = np.random.default_rng(5)
    data = rng.standard_normal((ROWS, DIM)).astype(np.float32)
    data[40:60] = data[0:20]  # exact duplicates: ties are part of the answers
    queries = rng.standard_normal((20, DIM)).astype(np.float32)
    training = rng.standard_normal((2000, DIM)).astype(np.float32)
    return data, queries, training


def flat_with_deletions(data, custom_ids=False):
    index = vorn.FlatIndex(DIM, custom_ids=custom_ids)
    ids = np.arange(len(data)) * 3 + 1 if custom_ids else None
    index.add(data, ids=ids)
    all_ids = ids if custom_ids else np.arange(len(data))
    index.remove(all_ids[4::9])
    return index, all_ids


def restricted(data, all_ids, permitted):
    """A FlatIndex with only the permitted rows, under their ids, in order."""
    keep = np.isin(all_ids, permitted)
    index = vorn.FlatIndex(DIM, custom_ids=True)
    index.add(data[keep], ids=all_ids[keep])
    return index


def assert_same(got, want):
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


def permitted_ids(index, all_ids, kind, ids):
    live = all_ids[index.contains(all_ids)]
    return np.intersect1d(live, ids) if kind == "allow" else np.setdiff1d(live, ids)


FLAT_CASES = [
    ("allow", lambda ids: ids[3::100]),       # 1%: scored row by row
    ("allow", lambda ids: ids[::10]),         # 10%, with duplicated rows
    ("allow", lambda ids: ids[1::2]),         # 50%: BLAS prefilter
    ("deny", lambda ids: ids[2::10]),
    ("deny", lambda ids: ids[: len(ids) * 9 // 10]),
]


@pytest.mark.parametrize("custom_ids", [False, True])
@pytest.mark.parametrize("kind,pick", FLAT_CASES)
def test_flat_equals_an_index_of_only_the_permitted_rows(rows, custom_ids, kind, pick):
    data, queries, _ = rows
    index, all_ids = flat_with_deletions(data, custom_ids)
    ids = pick(all_ids)
    view = index.filtered(**{kind: ids})
    small = restricted(data, all_ids, permitted_ids(index, all_ids, kind, ids))
    for batch in (queries, queries[:3]):  # the BLAS path's batch size, and a small batch
        assert_same(view.batch_query(batch, K), small.batch_query(batch, K))
    for q in queries[:5]:
        assert_same(view.query(q, K), small.query(q, K))
    # k beyond what is permitted: padded like the small index.
    assert_same(view.batch_query(queries[:2], ROWS), small.batch_query(queries[:2], ROWS))


def test_one_array_per_row(rows):
    data, queries, _ = rows
    index, all_ids = flat_with_deletions(data)
    n = len(queries)
    per_row = [all_ids[i::n * (2 + i % 3)] for i in range(n)]  # 1-3% each
    for arg in (per_row, [list(map(int, a)) for a in per_row]):
        got = index.filtered(allow=arg).batch_query(queries, K)
        for i in range(n):
            want = restricted(data, all_ids, permitted_ids(index, all_ids, "allow", per_row[i])).query(queries[i], K)
            keep = got[0][i] >= 0
            assert_same((got[0][i][keep], got[1][i][keep]), want)
    # A 2-D array is one row of ids per query row.
    square = np.stack([all_ids[i::n][:20] for i in range(n)])
    assert_same(index.filtered(deny=square).batch_query(queries, K),
                index.filtered(deny=list(square)).batch_query(queries, K))
    # query() is one row: a per-row filter of one array serves it.
    assert_same(index.filtered(allow=[per_row[0]]).query(queries[0], K),
                index.filtered(allow=per_row[0]).query(queries[0], K))


@pytest.mark.parametrize("pq", [None, (4, 16)])
def test_ivf_answers_are_the_permitted_entries_of_the_probed_lists(rows, pq):
    data, queries, training = rows
    index = vorn.IVFIndex(DIM, 100, nprobe=8)
    if pq:
        index.enable_pq(*pq)
    index.train(training, max_iters=5, seed=3)
    index.add(data[60:])  # no duplicated rows: no ties at the selection threshold
    index.remove(np.arange(0, ROWS, 7))
    # Every entry the probes offer (k = all rows: nothing pruned).
    everything = index.batch_query(queries, ROWS)
    for kind, ids in (("allow", np.arange(0, ROWS, 3)), ("deny", np.arange(0, ROWS, 4))):
        view = index.filtered(**{kind: ids})
        got = view.batch_query(queries, K)
        for i, q in enumerate(queries):
            found = everything[0][i][everything[0][i] >= 0]
            keep = np.isin(found, ids) == (kind == "allow")
            want = (found[keep][:K], everything[1][i][: len(found)][keep][:K])
            assert_same((got[0][i][: len(want[0])], got[1][i][: len(want[0])]), want)
            assert np.all(got[0][i][len(want[0]):] == -1)
            assert_same(view.query(q, K), want)


def test_refine_filters_candidates_before_re_ranking(rows):
    data, queries, training = rows
    ivf = vorn.IVFIndex(DIM, 100, nprobe=40)
    ivf.enable_pq(4, 16)
    ivf.train(training, max_iters=5, seed=3)
    refine = vorn.RefineIndex(ivf, k_factor=2)
    refine.add(data)
    allowed = np.arange(0, ROWS, 10)
    view = refine.filtered(allow=allowed)
    ids, dists = view.batch_query(queries, K)
    # Post-filtering the unfiltered answer would leave about one in ten.
    assert np.all(ids >= 0) and np.all(np.isin(ids, allowed))
    assert np.all(np.diff(dists, axis=1) >= 0)
    # Exact distances: what get() gives back, re-scored by vorn's own kernel.
    for i in range(3):
        np.testing.assert_array_equal(dists[i], vorn.l2_distance(refine.get(ids[i]), np.repeat(queries[i:i + 1], K, 0)))
    # The first half for shards: the base's permitted candidates.
    base_ids, _ = view.batch_query_base(queries, K * 2)
    assert np.all(np.isin(base_ids[base_ids >= 0], allowed))
    with pytest.raises(TypeError, match="needs a view of a RefineIndex"):
        ivf.filtered(allow=allowed).batch_query_base(queries, K)


def test_edge_filters(rows):
    data, queries, _ = rows
    index, all_ids = flat_with_deletions(data)
    deleted = all_ids[4::9]
    unfiltered = index.batch_query(queries, K)
    nothing = (np.full((len(queries), K), -1), np.full((len(queries), K), np.inf, dtype=np.float32))
    cases = [
        ({"allow": []}, nothing),
        ({"allow": np.array([], dtype=np.int64)}, nothing),
        ({"allow": deleted}, nothing),
        ({"allow": [-1, 10**12, ROWS + 5]}, nothing),
        ({"deny": []}, unfiltered),
        ({"deny": np.concatenate([deleted, [-3, 10**12]])}, unfiltered),
        ({"allow": all_ids}, unfiltered),
        ({"deny": all_ids}, nothing),
    ]
    for kwargs, want in cases:
        view = index.filtered(**kwargs)
        assert_same(view.batch_query(queries, K), want)
        ids, dists = view.query(queries[0], K)
        keep = want[0][0] >= 0
        assert_same((ids, dists), (want[0][0][keep], want[1][0][keep]))
    # Empty batches and k = 0 keep the index's shapes.
    view = index.filtered(allow=all_ids[:50])
    for batch, k in ((queries[:0], K), (queries, 0)):
        got = view.batch_query(batch, k)
        assert got[0].shape == got[1].shape == (len(batch), k)


def test_view_follows_the_index(rows):
    data, queries, _ = rows
    index = vorn.FlatIndex(DIM, custom_ids=True)
    index.add(data[:300], ids=np.arange(300))
    allowed = np.arange(0, 400, 2)  # also ids not added yet
    allow, deny = index.filtered(allow=allowed), index.filtered(deny=allowed)
    views = ((allow, "allow"), (deny, "deny"))

    def check():
        live = np.arange(400)[index.contains(np.arange(400))]
        for view, kind in views:
            ids = np.intersect1d(live, allowed) if kind == "allow" else np.setdiff1d(live, allowed)
            small = vorn.FlatIndex(DIM, custom_ids=True)
            small.add(data[ids], ids=ids)
            assert_same(view.batch_query(queries, K), small.batch_query(queries, K))
            assert_same(view.query(queries[0], K), small.query(queries[0], K))

    check()
    index.add(data[300:400], ids=np.arange(300, 400))
    check()
    index.remove(np.arange(0, 400, 3))
    check()
    index.compact()
    check()
    # The view keeps its index alive.
    del index
    gc.collect()
    assert allow.index.size() > 0
    assert allow.batch_query(queries, K)[0].shape == (len(queries), K)


def test_view_keeps_its_own_copy_of_the_ids(rows):
    data, queries, _ = rows
    index, all_ids = flat_with_deletions(data)
    ids = all_ids[::5].copy()
    view = index.filtered(allow=ids)
    before = view.batch_query(queries, K)
    ids[:] = 1
    assert_same(view.batch_query(queries, K), before)
    assert view.index is index and not view.deny and index.filtered(deny=[1]).deny


def test_bad_arguments_are_refused(rows):
    data, queries, training = rows
    index, all_ids = flat_with_deletions(data)
    per_row = index.filtered(allow=[[1, 2], [3]])
    cases = [
        (lambda: index.filtered(), ValueError, "exactly one of allow .* got neither"),
        (lambda: index.filtered(allow=[1], deny=[2]), ValueError, "exactly one of allow .* got both"),
        (lambda: index.filtered([1], [2]), ValueError, "got both"),
        (lambda: index.filtered(allow=[1.5, 2.0]), TypeError, "allow ids must be integers"),
        (lambda: index.filtered(deny=np.ones((2, 2), dtype=np.float32)), TypeError, "deny ids must be integers"),
        (lambda: index.filtered(allow=np.zeros((2, 2, 2), dtype=np.int64)), TypeError, "one 1-D array of ids"),
        (lambda: index.filtered(allow="123"), TypeError, "one 1-D array of ids"),
        (lambda: index.filtered(allow=5), TypeError, "one 1-D array of ids"),
        (lambda: index.filtered(allow=[[1, 2], 3]), TypeError, "one 1-D array of ids"),
        (lambda: index.filtered(allow=[[[1]]]), TypeError, "one 1-D array of ids"),
        (lambda: per_row.batch_query(queries[:3], K), ValueError, "allow holds 2 arrays of ids .* has 3 rows"),
        (lambda: per_row.query(queries[0], K), ValueError, "allow holds 2 arrays of ids .* has 1 row"),
        (lambda: index.filtered(deny=[1]).query(queries[0][:5], K), ValueError, "query dimension"),
        (lambda: index.filtered(deny=[1]).batch_query(queries[:, :5], K), ValueError, "query dimension"),
        (lambda: index.filtered(deny=[1]).batch_query(queries, -1), TypeError, None),
    ]
    size = index.size()
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()
    assert index.size() == size
    assert_same(per_row.batch_query(queries[:2], K), per_row.batch_query(queries[:2], K))


def test_one_view_from_many_threads_while_the_index_changes(rows):
    # Readers share one view (and its filter cache) while a writer keeps
    # adding rows the view does not permit: every answer stays the one
    # computed before, and the filters are rebuilt on the way.
    data, queries, _ = rows
    index = vorn.FlatIndex(DIM, custom_ids=True)
    index.add(data[:200], ids=np.arange(200))
    view = index.filtered(allow=np.arange(0, 200, 3))
    want = view.batch_query(queries, K)
    want_one = view.query(queries[0], K)

    def reader():
        for _ in range(30):
            assert_same(view.batch_query(queries, K), want)
            assert_same(view.query(queries[0], K), want_one)

    def writer():
        for i in range(30):
            index.add(data[200 + i:201 + i] + 100.0, ids=[1000 + i])

    run_threads(reader, reader, reader, writer)
    assert index.size() == 230


def test_per_row_bitmaps_that_cannot_fit_raise_memory_error():
    # 2**24 slots make 2 MiB per row's bitmap: 100,000 rows ask for about
    # 200 GB, which must be refused before anything is allocated.
    index = vorn.FlatIndex(1)
    index.add(np.zeros((1 << 24, 1), dtype=np.float32))
    rows = 100_000
    view = index.filtered(allow=np.zeros((rows, 0), dtype=np.int64))
    with pytest.raises(MemoryError, match=f"filters of {rows} x {1 << 24} slots are too large to allocate"):
        view.batch_query(np.zeros((rows, 1), dtype=np.float32), 1)
    one = index.filtered(allow=[3])
    ids, _ = one.batch_query(np.zeros((2, 1), dtype=np.float32), 1)
    assert ids.tolist() == [[3], [3]]

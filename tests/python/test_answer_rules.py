"""The answer rules of the exact kinds, checked against an independent oracle.

Every exact search ranks rows by the distance kernel's own float32 value
(vorn.l2_distance of the stored row and the query: the same bits a search
returns) and breaks ties by the lower id; removed rows never appear. The oracle
below applies that rule with NumPy over every live row, so it does not share
the engines' selection code. The data are chosen where shortcuts go wrong:
exact duplicates (ties), rows of large norm that differ only in low bits
(where a product-based estimate ||x||^2 - 2 x.q + ||q||^2 loses every digit that
decides, and float rounding of the exact kernel does), and removed rows among
the ties.
"""
import numpy as np
import pytest

import vorn

DIM = 16
K = 8


def kernel_distances(rows, query):
    return vorn.l2_distance(rows, np.broadcast_to(query, rows.shape))


def oracle(rows, live, query, k):
    """(ids, distances) by the documented rule: ascending (kernel distance, id)."""
    ids = np.flatnonzero(live)
    dist = kernel_distances(rows[ids], query)
    order = np.lexsort((ids, dist))[:k]
    return ids[order], dist[order]


def duplicates(rng):
    """Random rows with groups of exact copies; queries near the copied rows."""
    rows = rng.standard_normal((300, DIM)).astype(np.float32)
    for source, copies in ((5, (12, 130, 299)), (40, (41, 42)), (77, (200,))):
        rows[list(copies)] = rows[source]
    queries = rows[[5, 40, 77, 5]] + rng.normal(0, 1e-3, (4, DIM)).astype(np.float32)
    queries[3] = rows[5]  # distance exactly 0, four times
    return rows, np.vstack([queries] * 3)  # 12 queries: batches take their product path


def large_norm(rng):
    """Rows far from the origin that differ in their last few bits, with copies."""
    base = np.full(DIM, 3000.0, np.float32)
    steps = rng.integers(-40, 40, (300, DIM)) * np.float32(2.0**-8)  # spacing at 3000 is 2**-12
    rows = (base + steps).astype(np.float32)
    rows[[10, 20, 30]] = rows[3]
    queries = (base + rng.integers(-40, 40, (12, DIM)) * np.float32(2.0**-8)).astype(np.float32)
    queries[0] = rows[3]
    return rows, queries


DATA = {"duplicates": duplicates, "large norm": large_norm}


def build(kind, rows):
    if kind == "flat":
        index = vorn.FlatIndex(DIM)
    elif kind == "ivf":
        index = vorn.IVFIndex(DIM, 100)
        index.train(rows, max_iters=3, seed=1)
        index.nprobe = 100  # every list: exact
    else:
        base = vorn.IVFIndex(DIM, 100)
        base.train(rows, max_iters=3, seed=1)
        base.nprobe = 100
        index = vorn.RefineIndex(base, k_factor=len(rows))  # every row re-ranked
    index.add(rows)
    return index


@pytest.mark.parametrize("kind", ["flat", "ivf", "refine"])
@pytest.mark.parametrize("data", sorted(DATA))
@pytest.mark.parametrize("removed", [(), (5, 12, 3, 41, 200)], ids=["all live", "removed among ties"])
def test_exact_answers_follow_the_documented_rule(kind, data, removed):
    rows, queries = DATA[data](np.random.default_rng(11))
    index = build(kind, rows)
    index.remove(list(removed))
    live = np.ones(len(rows), bool)
    live[list(removed)] = False

    batch_ids, batch_dist = index.batch_query(queries, K)
    for i, q in enumerate(queries):
        want_ids, want_dist = oracle(rows, live, q, K)
        ids, dist = index.query(q, K)
        np.testing.assert_array_equal(ids, want_ids, err_msg=f"query {i}")
        np.testing.assert_array_equal(dist.view(np.uint32), want_dist.view(np.uint32), err_msg=f"query {i}")
        np.testing.assert_array_equal(batch_ids[i], want_ids, err_msg=f"batch row {i}")
        np.testing.assert_array_equal(batch_dist[i].view(np.uint32), want_dist.view(np.uint32))


def test_the_data_holds_what_the_rule_is_tested_on():
    # Guards the fixtures: ties inside the top K, and (large norm) a product-
    # based estimate that cannot rank the rows the kernel ranks.
    rng = np.random.default_rng(11)
    rows, queries = duplicates(rng)
    _, dist = oracle(rows, np.ones(len(rows), bool), queries[3], K)
    assert (dist[:4] == 0).all()
    rows, queries = large_norm(rng)
    live = np.ones(len(rows), bool)
    ids, dist = oracle(rows, live, queries[0], K)
    assert ids[:4].tolist() == [3, 10, 20, 30] and (dist[:4] == 0).all()
    r, q = rows.astype(np.float32), queries[1].astype(np.float32)
    estimate = (r * r).sum(1) - 2 * (r @ q) + (q * q).sum()
    exact = kernel_distances(rows, queries[1])
    assert np.abs(estimate - exact).max() > np.sort(exact)[K] - np.sort(exact)[0]

"""Filtered search: Index.filtered(allow=...) at 1%, 10% and 90% selectivity.

For each index and selectivity, measured in this process on the same queries
(batches of queries, k = 10):

* filtered `batch_query` QPS of a view (its slot filter built on the first
  call and reused; the first call's extra cost is printed separately) against
  the unfiltered `batch_query` of the same index, the two timed alternately;
* against post-filtering, what a user would otherwise write: ask the index
  for k / selectivity results, drop the ids not allowed, and ask again with
  twice as many for the rows left short, until every row has k or the index
  has nothing more to give;
* a view that permits everything (deny=[]) against the unfiltered search
  (it must take the unfiltered path);
* for FlatIndex, single `query` calls at 1% against unfiltered ones, and a
  batch with a different 10% allow-list per query row.

Answers are checked: a filtered FlatIndex must return exactly what
post-filtering returns; for IVF the share of equal rows is printed (post-
filtering an IVF index sees the same probed lists, so they agree too unless
the index runs out of entries).

Cases: FlatIndex on Gaussian data, IVF-Flat on a Gaussian mixture, and both
on MNIST when the data set is present.
Usage: python benchmarks/bench_filtered.py [--n 100000] [--dim 64] [--queries 1000]
"""

from __future__ import annotations

import argparse
import math

import numpy as np

import vorn
from datasets import best_of, clustered, env_note, gaussian, mnist, timed

K = 10
SELECTIVITIES = (0.01, 0.10, 0.90)


def post_filter(index, queries: np.ndarray, allowed: np.ndarray, k: int, selectivity: float):
    """k results per row from allowed ids only, by asking the unfiltered index
    for more and dropping the rest (the user's way without filters)."""
    n = len(queries)
    size = index.size()
    ids = np.full((n, k), -1, dtype=np.int64)
    dists = np.full((n, k), np.inf, dtype=np.float32)
    todo = np.arange(n)
    ask = min(size, math.ceil(k / selectivity))
    while len(todo):
        got_ids, got_d = index.batch_query(queries[todo], ask)
        ok = np.isin(got_ids, allowed)
        short = []
        for r, row in enumerate(todo):
            keep = np.flatnonzero(ok[r])[:k]
            ids[row, : len(keep)] = got_ids[r, keep]
            dists[row, : len(keep)] = got_d[r, keep]
            # Short, and the index may hold more: ask again.
            if len(keep) < k and ask < size and got_ids[r, -1] >= 0:
                short.append(row)
        todo = np.array(short, dtype=np.int64)
        ask = min(size, ask * 2)
    return ids, dists


def paired(fa, fb, repeat: int = 4) -> tuple[float, float]:
    """Fastest seconds of fa and of fb, run alternately so that both see the
    same load of the (shared, noisy) machine."""
    ta, tb = float("inf"), float("inf")
    for _ in range(repeat):
        ta = min(ta, timed(fa))
        tb = min(tb, timed(fb))
    return ta, tb


def run(name: str, index, queries: np.ndarray, exact: bool, single: bool) -> None:
    n = len(queries)
    size = index.size()
    rng = np.random.default_rng(3)
    plain = lambda: index.batch_query(queries, K)  # noqa: E731
    t_plain = best_of(plain)
    print(f"\n{name}: {size} vectors, {n} queries, k = {K}; unfiltered batch_query {n / t_plain:,.0f} QPS")
    print(f"  {'allowed':>8} {'filtered QPS':>13} {'vs unfiltered':>14} {'post-filter QPS':>16} "
          f"{'filtered vs post':>17} {'first call':>11} {'same answers':>13}")
    for sel in SELECTIVITIES:
        allowed = np.sort(rng.choice(size, max(1, int(size * sel)), replace=False)).astype(np.int64)
        view = index.filtered(allow=allowed)
        t_first = timed(lambda: view.batch_query(queries, K))
        t_plain, t_view = paired(plain, lambda: view.batch_query(queries, K))
        t_post = best_of(lambda: post_filter(index, queries, allowed, K, sel), repeat=2)
        got = view.batch_query(queries, K)
        want = post_filter(index, queries, allowed, K, sel)
        same = np.mean(np.all(got[0] == want[0], axis=1))
        if exact:
            assert same == 1.0 and np.array_equal(got[1], want[1]), "filtered flat answers differ from post-filtering"
        print(f"  {sel:>8.0%} {n / t_view:>13,.0f} {t_plain / t_view:>13.2f}x {n / t_post:>16,.0f} "
              f"{t_post / t_view:>16.1f}x {1000 * (t_first - t_view):>9.1f}ms {same:>13.0%}")
    everything = index.filtered(deny=[])
    t_plain, t_all = paired(plain, lambda: everything.batch_query(queries, K))
    print(f"  deny=[] (permits everything): {n / t_all:,.0f} QPS, {t_plain / t_all:.2f}x unfiltered")
    if not single:
        return
    allowed = np.sort(rng.choice(size, size // 100, replace=False)).astype(np.int64)
    view = index.filtered(allow=allowed)
    few = queries[:200]
    t_q, t_vq = paired(lambda: [index.query(q, K) for q in few], lambda: [view.query(q, K) for q in few])
    print(f"  single query at 1%: {len(few) / t_vq:,.0f} QPS vs {len(few) / t_q:,.0f} unfiltered "
          f"({t_q / t_vq:.1f}x)")
    per_row = [rng.choice(size, size // 10, replace=False) for _ in range(n)]
    t_build = timed(lambda: index.filtered(allow=per_row))
    rows_view = index.filtered(allow=per_row)
    t_rows_first = timed(lambda: rows_view.batch_query(queries, K))
    t_plain, t_rows = paired(plain, lambda: rows_view.batch_query(queries, K), repeat=2)
    print(f"  one 10% allow-list per row: {n / t_rows:,.0f} QPS ({t_plain / t_rows:.2f}x unfiltered); "
          f"filtered() {1000 * t_build:.0f} ms, first call +{1000 * (t_rows_first - t_rows):.0f} ms "
          f"(bitmaps for {n} rows)")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=64)
    parser.add_argument("--queries", type=int, default=1000)
    args = parser.parse_args()
    print(f"vorn {vorn.__version__}, {vorn.num_threads()} threads; env: {env_note()}")

    data = gaussian(args.n, args.dim, seed=1)
    queries = gaussian(args.queries, args.dim, seed=2)
    flat = vorn.FlatIndex(args.dim)
    flat.add(data)
    run(f"FlatIndex, Gaussian {args.n} x {args.dim}", flat, queries, exact=True, single=True)

    base, q = clustered(args.n, args.dim, args.queries, seed=4)
    ivf = vorn.IVFIndex(args.dim, 256, nprobe=16)
    ivf.train(base[:20_000], seed=1)
    ivf.add(base)
    run(f"IVF-Flat (nlist 256, nprobe 16), mixture {args.n} x {args.dim}", ivf, q, exact=False, single=False)

    real = mnist()
    if real is not None:
        base, q = real
        flat = vorn.FlatIndex(base.shape[1])
        flat.add(base)
        run(f"FlatIndex, MNIST {base.shape[0]} x {base.shape[1]}", flat, q, exact=True, single=True)
        ivf = vorn.IVFIndex(base.shape[1], 100, nprobe=8)
        ivf.train(base, seed=1)
        ivf.add(base)
        run(f"IVF-Flat (nlist 100, nprobe 8), MNIST", ivf, q, exact=False, single=False)


if __name__ == "__main__":
    main()

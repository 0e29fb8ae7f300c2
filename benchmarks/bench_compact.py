"""Compaction and get(ids).

An index with churn: n rows added, a fraction removed at random. Printed, each
measured in this process:

* `compact()` time against its bound, one NumPy boolean-mask copy of the live
  rows (what dropping rows costs at least: one pass over the stored data);
* `batch_query` QPS after compaction against before (the scans no longer step
  over deleted rows) and the saved file size after against before;
* `get` of 10 ids against a NumPy fancy-index of 10 rows (per call, including
  the binding's id conversion), and `get` of every live id against one copy.

Cases: FlatIndex and IVF-PQ (nlist 256, M 16) on Gaussian data, and FlatIndex on
MNIST when the data set is present.
Usage: python benchmarks/bench_compact.py [--n 200000] [--dim 64] [--removed 0.5]
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time

import numpy as np

import vorn
from datasets import best_of, env_note, gaussian, mnist


def file_size(index) -> int:
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "i.vorn")
        index.save(path)
        return os.path.getsize(path)


def run(name: str, make, rows: np.ndarray, queries: np.ndarray, removed: float) -> None:
    rng = np.random.default_rng(1)
    n = rows.shape[0]
    gone = rng.choice(n, int(n * removed), replace=False)
    live = np.setdiff1d(np.arange(n), gone)

    index = make()
    index.add(rows)
    index.remove(gone)
    qps_before = queries.shape[0] / best_of(lambda: index.batch_query(queries, 10))
    size_before = file_size(index)
    ids_before, d_before = index.batch_query(queries, 10)

    mask = np.ones(n, dtype=bool)
    mask[gone] = False
    t_bound = best_of(lambda: rows[mask])
    t0 = time.perf_counter()
    index.compact()
    t_compact = time.perf_counter() - t0
    ids_after, d_after = index.batch_query(queries, 10)
    assert np.array_equal(ids_before, ids_after) and np.array_equal(d_before, d_after)
    qps_after = queries.shape[0] / best_of(lambda: index.batch_query(queries, 10))
    size_after = file_size(index)

    few = live[rng.choice(live.size, 10, replace=False)]
    t_get = best_of(lambda: [index.get(few) for _ in range(1000)]) / 1000
    t_take = best_of(lambda: [rows[few] for _ in range(1000)]) / 1000
    t_get_all = best_of(lambda: index.get(live))
    t_take_all = best_of(lambda: rows[live])

    print(f"{name}: {n} x {rows.shape[1]}, {removed:.0%} removed")
    print(f"  compact           {t_compact * 1e3:8.1f} ms   bound (mask copy) {t_bound * 1e3:7.1f} ms"
          f"   ratio {t_compact / t_bound:5.1f}x")
    print(f"  batch_query       {qps_after:8.0f} QPS after, {qps_before:8.0f} before   ratio {qps_after / qps_before:5.2f}x")
    print(f"  file              {size_after / 2**20:8.1f} MiB after, {size_before / 2**20:6.1f} MiB before"
          f"   ratio {size_after / size_before:5.2f}")
    print(f"  get(10 ids)       {t_get * 1e6:8.1f} us      NumPy take {t_take * 1e6:6.1f} us"
          f"   ratio {t_get / t_take:5.1f}x")
    print(f"  get(all live)     {t_get_all * 1e3:8.1f} ms      NumPy take {t_take_all * 1e3:6.1f} ms"
          f"   ratio {t_get_all / t_take_all:5.1f}x")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=200_000)
    parser.add_argument("--dim", type=int, default=64)
    parser.add_argument("--removed", type=float, default=0.5)
    args = parser.parse_args()
    print(f"vorn {vorn.__version__}, {vorn.num_threads()} threads; env: {env_note()}")
    rows = gaussian(args.n, args.dim, seed=2)
    queries = gaussian(200, args.dim, seed=3)
    run("FlatIndex", lambda: vorn.FlatIndex(args.dim), rows, queries, args.removed)

    def ivf_pq():
        index = vorn.IVFIndex(args.dim, 256, nprobe=16)
        index.enable_pq(16)
        index.train(rows[:20_000], max_iters=5, seed=1)
        return index
    run("IVF-PQ", ivf_pq, rows, queries, args.removed)

    data = mnist()
    if data is None:
        print("MNIST: skipped (data set not found)")
    else:
        base, mq = data
        run("FlatIndex, MNIST", lambda: vorn.FlatIndex(base.shape[1]), base, mq[:200], args.removed)


if __name__ == "__main__":
    main()

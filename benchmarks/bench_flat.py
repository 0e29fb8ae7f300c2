"""FlatIndex throughput against a NumPy/BLAS brute force run in the same process.

Prints batch-query throughput of both and their ratio, single-query latency and
add throughput, on synthetic Gaussian data and on MNIST when it is available.
Usage: python benchmarks/bench_flat.py [--n 100000] [--dim 128] [--queries 1000] [--k 10]
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import vorn
from datasets import best_of, blas_info, env_note, gaussian, mnist, numpy_knn


def run(name: str, base: np.ndarray, queries: np.ndarray, k: int) -> None:
    n, dim = base.shape
    nq = queries.shape[0]
    print(f"\n[{name}] base {n} x {dim}, {nq} queries, k = {k}, vorn threads = {vorn.num_threads()}")

    idx = vorn.FlatIndex(dim)
    t0 = time.perf_counter()
    idx.add(base)
    t_add = time.perf_counter() - t0

    t_vorn = best_of(lambda: idx.batch_query(queries, k))
    t_np = best_of(lambda: numpy_knn(base, queries, k))
    ids, _ = idx.batch_query(queries, k)
    ref, _ = numpy_knn(base, queries, k)
    agree = float(np.mean([len(set(a) & set(b)) / k for a, b in zip(ids, ref)]))

    single = min(nq, 200)
    t0 = time.perf_counter()
    for q in queries[:single]:
        idx.query(q, k)
    t_single = (time.perf_counter() - t0) / single

    print(f"  add:          {n / t_add:12,.0f} vectors/s")
    print(f"  batch_query:  {nq / t_vorn:12,.0f} queries/s (vorn)")
    print(f"  numpy brute:  {nq / t_np:12,.0f} queries/s (matmul + argpartition)")
    print(f"  ratio vorn/numpy throughput: {t_np / t_vorn:.2f}x")
    print(f"  single query latency: {t_single * 1e3:.3f} ms")
    print(f"  result agreement with numpy (top-{k} overlap): {agree:.4f}")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--k", type=int, default=10)
    args = ap.parse_args()
    print(f"BLAS: {blas_info()}; OpenBLAS environment: {env_note()}")
    base = gaussian(args.n, args.dim, seed=1)
    queries = gaussian(args.queries, args.dim, seed=2)
    run("synthetic gaussian", base, queries, args.k)
    real = mnist()
    if real is not None:
        run("MNIST", real[0], real[1], args.k)


if __name__ == "__main__":
    main()

"""k-means iteration and PQ encoding against NumPy implementations run in the
same process.

* One Lloyd iteration (assignment + centroid update) on 100,000 x 128 points with
  k = 1,024. vorn's trainer is reached through IVFIndex.train: the time of
  max_iters=5 minus the time of max_iters=0, divided by 5, is one iteration
  (both make the same sampling and final assignment pass).
* PQ encoding with M = 16, K = 256: PQCodebook.encode per vector, and batch
  encoding inside IVF-PQ add, against a NumPy batch encoder (one matmul per
  subspace + argmin).
Usage: python benchmarks/bench_kmeans_pq.py [--n 100000] [--dim 128] [--k 1024]
"""

from __future__ import annotations

import argparse

import numpy as np

import vorn
from datasets import blas_info, clustered, env_note, mnist, timed


def numpy_lloyd_iteration(x: np.ndarray, c: np.ndarray) -> np.ndarray:
    k = c.shape[0]
    norms = np.einsum("ij,ij->i", c, c)
    assign = np.empty(x.shape[0], dtype=np.int64)
    for s in range(0, x.shape[0], 1024):  # same block size as the engine
        assign[s:s + 1024] = np.argmin(norms[None, :] - 2.0 * (x[s:s + 1024] @ c.T), axis=1)
    order = np.argsort(assign, kind="stable")
    counts = np.bincount(assign, minlength=k)
    starts = np.concatenate(([0], np.cumsum(counts)[:-1]))
    nonempty = counts > 0
    sums = np.zeros_like(c)
    sums[nonempty] = np.add.reduceat(x[order], starts[nonempty], axis=0)
    out = c.copy()
    out[nonempty] = sums[nonempty] / counts[nonempty, None]
    return out


def numpy_pq_encode(x: np.ndarray, centroids: np.ndarray, m: int, kk: int) -> np.ndarray:
    s = x.shape[1] // m
    c = centroids.reshape(m, kk, s)
    codes = np.empty((x.shape[0], m), dtype=np.uint8)
    for j in range(m):
        xs = x[:, j * s:(j + 1) * s]
        d = np.einsum("ij,ij->i", c[j], c[j])[None, :] - 2.0 * (xs @ c[j].T)
        codes[:, j] = np.argmin(d, axis=1)
    return codes


def kmeans_iteration(name: str, x: np.ndarray, k: int) -> None:
    n, dim = x.shape
    print(f"\n[{name}] one k-means iteration: {n} x {dim}, k = {k}")
    t = {}
    iters_timed = 5
    for iters in (0, iters_timed):
        best = float("inf")
        for _ in range(2):
            ivf = vorn.IVFIndex(dim, k, 1)
            best = min(best, timed(lambda: ivf.train(x, max_iters=iters, seed=3)))
        t[iters] = best
    vorn_iter = (t[iters_timed] - t[0]) / iters_timed
    rng = np.random.default_rng(3)
    c = x[rng.choice(n, k, replace=False)].copy()
    np_iter = min(timed(lambda: numpy_lloyd_iteration(x, c)) for _ in range(2))
    print(f"  vorn:  {vorn_iter * 1e3:9.1f} ms per iteration (train 0 iters {t[0]:.2f} s, {iters_timed} iters {t[iters_timed]:.2f} s)")
    print(f"  numpy: {np_iter * 1e3:9.1f} ms per iteration (blocked matmul + argmin, sort + reduceat update)")
    print(f"  ratio numpy/vorn time: {np_iter / vorn_iter:.2f}x")


def pq_encode(name: str, x: np.ndarray, m: int = 16, kk: int = 256) -> None:
    n, dim = x.shape
    print(f"\n[{name}] PQ encode: M = {m}, K = {kk}, dim = {dim}")
    cb = vorn.PQCodebook(dim, m, kk)
    train = x[: min(n, 20_000)]
    print(f"  PQCodebook.train on {len(train)} vectors: {timed(lambda: cb.train(train, seed=1)):.2f} s")
    sample = x[:5000]
    t_single = timed(lambda: [cb.encode(v) for v in sample])
    # Batch encoding in vorn happens inside IVF-PQ add (parallel over rows).
    ivf = vorn.IVFIndex(dim, 100, 1)
    ivf.enable_pq(m, kk)
    ivf.train(train, seed=1)
    t_add = timed(lambda: ivf.add(x))
    # The NumPy encoder runs on random centroids of the same shape: its cost
    # does not depend on their values.
    rng = np.random.default_rng(0)
    fake_centroids = rng.standard_normal((m * kk * (dim // m),), dtype=np.float32)
    t_np = timed(lambda: numpy_pq_encode(x, fake_centroids, m, kk))
    print(f"  vorn PQCodebook.encode, one call per vector: {len(sample) / t_single:12,.0f} vectors/s")
    print(f"  vorn IVF-PQ add (assign + parallel encode):  {n / t_add:12,.0f} vectors/s")
    print(f"  numpy batch encode (matmul + argmin):        {n / t_np:12,.0f} vectors/s")
    print(f"  ratio vorn IVF-PQ add / numpy encode throughput: {t_np / t_add:.2f}x")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--k", type=int, default=1024)
    args = ap.parse_args()
    print(f"BLAS: {blas_info()}; OpenBLAS environment: {env_note()}; vorn threads = {vorn.num_threads()}")
    x, _ = clustered(args.n, args.dim, 1, seed=5)
    kmeans_iteration("synthetic clustered", x, args.k)
    pq_encode("synthetic clustered", x)
    real = mnist()
    if real is not None:
        base = np.ascontiguousarray(np.concatenate(real))
        kmeans_iteration("MNIST", base, 256)
        pq_encode("MNIST", base, m=16, kk=256)


if __name__ == "__main__":
    main()

"""Exact re-ranking over IVF-PQ, and the cost of saving and loading a large index.

* recall@10 and batch QPS of IVF-PQ alone and wrapped in a RefineIndex with
  k_factor 1, 2, 5, 10, 20, on the synthetic mixture of the IVF benchmark (and
  MNIST when present); ground truth from FlatIndex in the same run.
* save and load time of a 1,000,000-vector IVF-PQ index against writing and
  reading the same number of bytes with plain file I/O in the same directory.
Usage: python benchmarks/bench_refine.py [--n 200000] [--big 1000000] [--dir /tmp]
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time
from pathlib import Path

import numpy as np

import vorn
from datasets import batch_qps, blas_info, clustered, env_note, mnist, recall_at_k

K = 10


def refine_sweep(name: str, base: np.ndarray, queries: np.ndarray, nlist: int, nprobe: int, m: int) -> None:
    n, dim = base.shape
    print(f"\n[{name}] base {n} x {dim}, {len(queries)} queries, IVF-PQ nlist {nlist}, nprobe {nprobe}, M {m}")
    flat = vorn.FlatIndex(dim)
    flat.add(base)
    flat_qps, truth = batch_qps(flat, queries, K)
    print(f"  FlatIndex (exact):        recall 1.000  {flat_qps:10,.0f} QPS")

    alone = vorn.IVFIndex(dim, nlist, nprobe)
    alone.enable_pq(m, 256)
    alone.train(base, seed=1)
    alone.add(base)
    q, found = batch_qps(alone, queries, K)
    print(f"  IVF-PQ alone:             recall {recall_at_k(found, truth):.3f}  {q:10,.0f} QPS")

    inner = vorn.IVFIndex(dim, nlist, nprobe)
    inner.enable_pq(m, 256)
    inner.train(base, seed=1)
    refine = vorn.RefineIndex(inner, k_factor=1)
    refine.add(base)
    for kf in (1, 2, 5, 10, 20):
        refine.k_factor = kf
        q, found = batch_qps(refine, queries, K)
        print(f"  + RefineIndex k_factor {kf:2d}: recall {recall_at_k(found, truth):.3f}  {q:10,.0f} QPS")
    print(f"  memory per vector: IVF-PQ {m} code bytes + 4 slot bytes; RefineIndex adds {dim * 4} bytes")


def save_load(big: int, dim: int, workdir: Path) -> None:
    print(f"\n[save/load] IVF-PQ with {big:,} vectors of dim {dim} (M 16), files in {workdir}")
    rng = np.random.default_rng(5)
    means = rng.standard_normal((1000, dim), dtype=np.float32)
    index = vorn.IVFIndex(dim, 1024, 16)
    index.enable_pq(16, 256)
    train = (means[rng.integers(0, 1000, 100_000)]
             + 0.35 * rng.standard_normal((100_000, dim), dtype=np.float32)).astype(np.float32)
    index.train(train, max_iters=10, seed=1)
    for s in range(0, big, 100_000):
        m = min(100_000, big - s)
        chunk = (means[rng.integers(0, 1000, m)] + 0.35 * rng.standard_normal((m, dim), dtype=np.float32))
        index.add(chunk.astype(np.float32))
    path = workdir / "big.vorn"
    t0 = time.perf_counter()
    index.save(path)
    t_save = time.perf_counter() - t0
    size = path.stat().st_size
    t0 = time.perf_counter()
    loaded = vorn.load(path)
    t_load = time.perf_counter() - t0
    assert loaded.size() == index.size()

    payload = os.urandom(1 << 20) * (size // (1 << 20) + 1)
    payload = payload[:size]
    raw = workdir / "raw.bin"
    t0 = time.perf_counter()
    with open(raw, "wb") as f:
        f.write(payload)
        f.flush()
        os.fsync(f.fileno())  # vorn's save is durable, so the baseline syncs too
    t_write = time.perf_counter() - t0
    t0 = time.perf_counter()
    with open(raw, "rb") as f:
        data = f.read()
    t_read = time.perf_counter() - t0
    assert len(data) == size
    raw.unlink()
    path.unlink()
    print(f"  file size {size / 2**20:,.1f} MiB")
    print(f"  save {t_save:6.2f} s vs plain write+fsync {t_write:6.2f} s  -> ratio {t_save / t_write:.2f}x")
    print(f"  load {t_load:6.2f} s vs plain read        {t_read:6.2f} s  -> ratio {t_load / t_read:.2f}x")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=200_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--big", type=int, default=1_000_000)
    ap.add_argument("--dir", type=Path, default=None)
    args = ap.parse_args()
    print(f"BLAS: {blas_info()}; OpenBLAS environment: {env_note()}; vorn threads = {vorn.num_threads()}")
    base, queries = clustered(args.n, args.dim, args.queries, seed=11)
    refine_sweep("synthetic mixture", base, queries, 1024, 16, 16)
    real = mnist()
    if real is not None:
        refine_sweep("MNIST", real[0], real[1], 100, 8, 16)
    if args.big > 0:
        with tempfile.TemporaryDirectory(dir=args.dir) as d:
            save_load(args.big, args.dim, Path(d))


if __name__ == "__main__":
    main()

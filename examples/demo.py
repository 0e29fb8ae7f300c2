"""vorn tour: exact search, IVF-Flat, IVF-PQ and exact re-ranking.

Builds indexes over synthetic clustered data, queries them, removes vectors,
saves and loads them back, and reports recall@10 against exact search.
Run: python examples/demo.py
"""

from __future__ import annotations

import tempfile
import time
from pathlib import Path

import numpy as np

import vorn

DIM, N, NQ, K = 64, 20_000, 200, 10


def clustered(n: int, rng: np.random.Generator, means: np.ndarray) -> np.ndarray:
    which = rng.integers(0, len(means), size=n)
    return (means[which] + 0.9 * rng.standard_normal((n, DIM), dtype=np.float32)).astype(np.float32)


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    return float(np.mean([len(set(f) & set(t)) / truth.shape[1] for f, t in zip(found, truth)]))


def main() -> None:
    print(vorn.__doc__, vorn.__version__)
    rng = np.random.default_rng(7)
    means = rng.standard_normal((200, DIM), dtype=np.float32)
    base = clustered(N, rng, means)
    queries = clustered(NQ, rng, means)
    tmp = Path(tempfile.mkdtemp(prefix="vorn-demo-"))

    # --- exact search --------------------------------------------------------
    print("\n== FlatIndex (exact) ==")
    flat = vorn.FlatIndex(DIM)
    flat.add(base)                                   # ids 0 .. N-1
    ids, dists = flat.query(queries[0], K)
    print(f"size {flat.size()}, dim {flat.dim()}; nearest of query 0: {ids[:5]} {np.round(dists[:5], 2)}")
    truth, _ = flat.batch_query(queries, K)          # (NQ, K) arrays
    print("removed", flat.remove(ids[:3]), "vectors; they no longer appear:",
          not np.isin(ids[:3], flat.query(queries[0], K)[0]).any())

    path = tmp / "flat.vorn"
    flat.save(path)
    loaded = vorn.load(path)
    same = all(np.array_equal(a, b) for a, b in zip(flat.batch_query(queries, K), loaded.batch_query(queries, K)))
    print(f"saved and loaded back as {type(loaded).__name__}: identical answers: {same}")

    # Your own ids.
    named = vorn.FlatIndex(DIM, custom_ids=True)
    named.add(base[:1000], ids=np.arange(1000) * 10 + 5)
    print("custom ids:", named.query(base[3], 3)[0])

    # --- IVF-Flat: scan only the nprobe nearest cells -------------------------
    print("\n== IVF-Flat ==")
    ivf = vorn.IVFIndex(DIM, 256, nprobe=4)
    t0 = time.perf_counter()
    ivf.train(base, seed=1)
    ivf.add(base)
    print(f"trained and filled in {time.perf_counter() - t0:.2f} s")
    ivf.batch_query(queries, K)  # warm-up: first touch of the lists
    for nprobe in (1, 4, 16, 64):
        ivf.nprobe = nprobe
        t0 = time.perf_counter()
        found, _ = ivf.batch_query(queries, K)
        qps = NQ / (time.perf_counter() - t0)
        print(f"  nprobe {nprobe:3d}: recall@10 {recall(found, truth):.3f}, {qps:8.0f} queries/s")

    # --- IVF-PQ: 16 bytes per vector instead of 256 ---------------------------
    print("\n== IVF-PQ (16 subspaces x 256 centroids) ==")
    pq = vorn.make_index(vorn.IndexType.IVF, DIM, opts_with(nlist=256, nprobe=16, pq_subspaces=16))
    pq.train(base, seed=1)
    pq.add(base)
    pq_found, _ = pq.batch_query(queries, K)
    print(f"  ADC recall@10 {recall(pq_found, truth):.3f} (precomputed tables: {pq.precomputed_tables})")
    pq.pq_distance = vorn.PQDistance.SDC
    print(f"  SDC recall@10 {recall(pq.batch_query(queries, K)[0], truth):.3f}")
    pq.pq_distance = vorn.PQDistance.ADC

    # --- RefineIndex: re-rank PQ candidates with exact distances --------------
    print("\n== IVF-PQ + RefineIndex ==")
    base_index = vorn.IVFIndex(DIM, 256, nprobe=16)
    base_index.enable_pq(16)
    base_index.train(base, seed=1)
    refine = vorn.RefineIndex(base_index, k_factor=10)
    refine.add(base)
    ref_found, _ = refine.batch_query(queries, K)
    print(f"  recall@10 compressed only {recall(pq_found, truth):.3f} -> re-ranked {recall(ref_found, truth):.3f}")
    print(f"  memory per vector: IVF-PQ {16} code bytes + 4 bytes of list slot; the refine wrapper adds "
          f"{DIM * 4} bytes (its exact copy), against {DIM * 4} bytes for IVF-Flat or FlatIndex")
    rpath = tmp / "refine.vorn"
    refine.save(rpath)
    back = vorn.load(rpath)
    back.base.nprobe = 16
    same = all(np.array_equal(a, b) for a, b in zip(refine.batch_query(queries, K), back.batch_query(queries, K)))
    print(f"  saved and loaded back as {type(back).__name__} over {type(back.base).__name__}: identical: {same}")


def opts_with(**fields) -> vorn.IndexOptions:
    opts = vorn.IndexOptions()
    for name, value in fields.items():
        setattr(opts, name, value)
    return opts


if __name__ == "__main__":
    main()

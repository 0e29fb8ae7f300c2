"""IVF recall/throughput sweep against the exact FlatIndex of the same run.

On a synthetic Gaussian mixture (default 200,000 x 128, queries from the same
mixture), on MNIST and on the docstring text embeddings (40k x 128 unit rows,
nlist 768: short lists of about 52 entries) when ../shared/data holds them: for IVF-Flat and IVF-PQ (M = 16, K = 256) in
each scoring mode (full vectors; ADC with per-list tables; ADC with precomputed
tables; SDC) sweeps nprobe and prints recall@10 and batch QPS, with the flat
index's QPS as the baseline. Writes a recall-versus-QPS plot.
Usage: python benchmarks/bench_ivf.py [--n 200000] [--dim 128] [--nlist 1024] [--plot PATH]
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

import numpy as np

import vorn
from datasets import batch_qps, blas_info, clustered, docstrings, env_note, mnist, recall_at_k

K = 10
NPROBES = (1, 2, 4, 8, 16, 32, 64, 128)


def sweep(name: str, base: np.ndarray, queries: np.ndarray, nlist: int, m: int) -> dict:
    n, dim = base.shape
    print(f"\n[{name}] base {n} x {dim}, {len(queries)} queries, nlist {nlist}, k {K}")
    flat = vorn.FlatIndex(dim)
    flat.add(base)
    flat_qps, truth = batch_qps(flat, queries, K)
    print(f"  FlatIndex (exact) baseline: {flat_qps:10,.0f} QPS")
    curves: dict[str, list[tuple[int, float, float]]] = {}

    t0 = time.perf_counter()
    ivf = vorn.IVFIndex(dim, nlist, 1)
    ivf.train(base, seed=1)
    ivf.add(base)
    print(f"  IVF-Flat train + add: {time.perf_counter() - t0:.1f} s")
    t0 = time.perf_counter()
    ivfpq = vorn.IVFIndex(dim, nlist, 1)
    ivfpq.enable_pq(m, 256)
    ivfpq.train(base, seed=1)
    ivfpq.add(base)
    print(f"  IVF-PQ (M={m}) train + add: {time.perf_counter() - t0:.1f} s; "
          f"precomputed tables: {ivfpq.precomputed_tables}")

    def configure(mode: str) -> None:
        ivfpq.pq_distance = vorn.PQDistance.SDC if mode == "SDC" else vorn.PQDistance.ADC
        ivfpq.precomputed_tables = mode != "ADC per-list tables"

    modes = [("IVF-Flat", ivf, None), ("IVF-PQ ADC per-list tables", ivfpq, "ADC per-list tables"),
             ("IVF-PQ ADC precomputed", ivfpq, "ADC precomputed"), ("IVF-PQ SDC", ivfpq, "SDC")]
    print(f"  {'mode':28s} {'nprobe':>6s} {'recall@10':>9s} {'QPS':>10s} {'vs flat':>8s}")
    for label, index, mode in modes:
        if mode is not None:
            configure(mode)
        rows = []
        for nprobe in NPROBES:
            if nprobe > nlist:
                continue
            index.nprobe = nprobe
            q, found = batch_qps(index, queries, K)
            r = recall_at_k(found, truth)
            rows.append((nprobe, r, q))
            print(f"  {label:28s} {nprobe:6d} {r:9.3f} {q:10,.0f} {q / flat_qps:7.1f}x")
        curves[label] = rows
    return {"flat_qps": flat_qps, "curves": curves, "title": f"{name}: {n} x {dim}, nlist {nlist}"}


def plot(results: list[dict], path: Path) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("[skip] matplotlib not installed: no plot")
        return
    fig, axes = plt.subplots(1, len(results), figsize=(6.5 * len(results), 4.8), squeeze=False)
    for ax, res in zip(axes[0], results):
        for label, rows in res["curves"].items():
            ax.plot([r[1] for r in rows], [r[2] for r in rows], marker="o", label=label)
            for nprobe, r, q in rows:
                ax.annotate(str(nprobe), (r, q), fontsize=7, xytext=(2, 2), textcoords="offset points")
        ax.axhline(res["flat_qps"], color="gray", linestyle="--", label="FlatIndex (exact)")
        ax.set_yscale("log")
        ax.set_xlabel("recall@10")
        ax.set_ylabel("queries per second (batch)")
        ax.set_title(res["title"], fontsize=10)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.suptitle("vorn IVF: recall vs throughput (labels: nprobe)")
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    print(f"\nplot written to {path}")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=200_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--nlist", type=int, default=1024)
    ap.add_argument("--plot", type=Path, default=Path(__file__).resolve().parent / "results" / "ivf_recall_qps.png")
    args = ap.parse_args()
    print(f"BLAS: {blas_info()}; OpenBLAS environment: {env_note()}; vorn threads = {vorn.num_threads()}")
    base, queries = clustered(args.n, args.dim, args.queries, seed=11)
    results = [sweep("synthetic mixture", base, queries, args.nlist, 16)]
    real = mnist()
    if real is not None:
        results.append(sweep("MNIST", real[0], real[1], 100, 16))
    text = docstrings()
    if text is not None:
        results.append(sweep("docstrings (text)", text[0], text[1], 768, 16))
    plot(results, args.plot)


if __name__ == "__main__":
    main()

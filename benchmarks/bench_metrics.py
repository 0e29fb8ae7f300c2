"""Inner-product and cosine metrics against L2 on the same data, same process.

* Flat batch search: QPS of ``Metric.IP`` and ``Metric.COSINE`` against
  ``Metric.L2`` over the same rows and queries (interleaved medians; target
  >= 0.9x): Gaussian mixture 200k x 128, unit-norm mixture 62k x 256, MNIST
  9k x 784, and the real text embeddings (docstrings 39k x 128) when present.
* IVF-Flat and IVF-PQ (M 16) batch search with IP against L2 at the same
  nprobe (same data, same k-means seed; target >= 0.9x).
* Recall@10 against nprobe (IVF-Flat, and IVF-PQ for IP) against exact
  answers computed with NumPy in float64: IP on unnormalised data (a mixture
  whose rows' norms spread over a factor of about 20), cosine on MNIST, on the
  mixture and on the text embeddings.

Usage: python benchmarks/bench_metrics.py [--quick] [--repeat N] [--sections flat,ivf,recall]
"""

from __future__ import annotations

import argparse
import statistics
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_roofline import header, interleaved, ms, row, unit_mixture  # noqa: E402
from datasets import blas_info, clustered, docstrings, env_note, mnist  # noqa: E402


def flat_sets(quick: bool):
    n_mix = 50_000 if quick else 200_000
    n_emb = 20_000 if quick else 62_000
    nq = 500 if quick else 1000
    sets = [(f"mixture {n_mix // 1000}k x 128", *clustered(n_mix, 128, nq, seed=1))]
    sets.append((f"unit-norm mixture {n_emb // 1000}k x 256", *unit_mixture(n_emb, 256, nq, 3)))
    real = mnist()
    if real is not None:
        sets.append(("MNIST 9k x 784", *real))
    text = docstrings()
    if text is not None:
        sets.append((f"docstrings {len(text[0]) // 1000}k x 128", *text))
    return sets


def flat_section(quick: bool, repeat: int) -> None:
    import vorn

    header("FlatIndex.batch_query, k 10: QPS of each metric vs L2 on the same data", "L2")
    for label, base, queries in flat_sets(quick):
        l2 = vorn.FlatIndex(base.shape[1])
        l2.add(base)
        for metric in (vorn.Metric.IP, vorn.Metric.COSINE):
            idx = vorn.FlatIndex(base.shape[1], metric=metric)
            idx.add(base)
            t_m, t_l2, r = interleaved(lambda: idx.batch_query(queries, 10), lambda: l2.batch_query(queries, 10),
                                       repeat)
            # QPS ratio metric / L2 = time ratio L2 / metric.
            row(f"{label}, {metric.name}", ms(t_m), ms(t_l2), 1.0 / r, ">= 0.9")
            del idx


def ivf_section(quick: bool, repeat: int) -> None:
    import vorn

    n = 50_000 if quick else 200_000
    nlist = 256 if quick else 1024
    nq = 500 if quick else 1000
    base, queries = clustered(n, 128, nq, seed=11)
    for pq in (False, True):
        kind = "IVF-PQ (M 16)" if pq else "IVF-Flat"
        header(f"{kind} batch_query, mixture {n // 1000}k x 128, nlist {nlist}, k 10: IP vs L2", "L2")
        built = {}
        for metric in (vorn.Metric.L2, vorn.Metric.IP):
            idx = vorn.IVFIndex(128, nlist, 8, metric=metric)
            if pq:
                idx.enable_pq(16, 256)
            idx.train(base, max_iters=10, seed=1)
            idx.add(base)
            built[metric] = idx
        l2, ip = built[vorn.Metric.L2], built[vorn.Metric.IP]
        for nprobe in (8, 32):
            l2.nprobe = ip.nprobe = nprobe
            t_ip, t_l2, r = interleaved(lambda: ip.batch_query(queries, 10), lambda: l2.batch_query(queries, 10),
                                        repeat)
            row(f"nprobe {nprobe}", ms(t_ip), ms(t_l2), 1.0 / r, ">= 0.9")
        # The L2 side in its default mode uses precomputed list tables, which
        # the inner-product metrics have no use for (their table is shared by
        # every list); the same ratio against L2 without them:
        if pq:
            l2.precomputed_tables = False
            for nprobe in (8, 32):
                l2.nprobe = ip.nprobe = nprobe
                t_ip, t_l2, r = interleaved(lambda: ip.batch_query(queries, 10),
                                            lambda: l2.batch_query(queries, 10), repeat)
                row(f"nprobe {nprobe}, L2 without precomputed tables", ms(t_ip), ms(t_l2), 1.0 / r, "(reported)")


def exact(base: np.ndarray, queries: np.ndarray, metric: str, k: int) -> np.ndarray:
    """Exact ids by float64 scores, best first."""
    b = base.astype(np.float64)
    q = queries.astype(np.float64)
    if metric == "cosine":
        b = b / np.maximum(np.linalg.norm(b, axis=1, keepdims=True), 1e-300)
        q = q / np.maximum(np.linalg.norm(q, axis=1, keepdims=True), 1e-300)
    out = np.empty((len(q), k), dtype=np.int64)
    for s in range(0, len(q), 250):
        sims = q[s:s + 250] @ b.T
        part = np.argpartition(-sims, k - 1, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(sims, part, axis=1), axis=1, kind="stable")
        out[s:s + 250] = np.take_along_axis(part, order, axis=1)
    return out


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    return sum(len(set(f.tolist()) & set(t.tolist())) for f, t in zip(found, truth)) / truth.size


def recall_section(quick: bool) -> None:
    import vorn

    n = 50_000 if quick else 200_000
    nq = 300 if quick else 1000
    rng = np.random.default_rng(5)
    mix, mix_q = clustered(n, 128, nq, seed=21)
    # Unnormalised rows for maximum inner product: norms spread log-uniformly
    # over a factor of about 20.
    scaled = (mix * np.exp(rng.uniform(-1.5, 1.5, size=(n, 1)))).astype(np.float32)
    cases = [("IP, mixture with spread norms", "ip", scaled, mix_q, 1024 if not quick else 256, True),
             ("COSINE, mixture (unnormalised input)", "cosine", mix, mix_q, 1024 if not quick else 256, False)]
    real = mnist()
    if real is not None:
        cases.append(("COSINE, MNIST 9k x 784", "cosine", real[0], real[1], 100, False))
    text = docstrings()
    if text is not None:
        cases.append(("COSINE, docstrings", "cosine", text[0], text[1], 800, False))
    probes = (1, 2, 4, 8, 16, 32, 64)
    print(f"\n[recall@10 against nprobe; exact answers by NumPy in float64]")
    print(f"  {'case':62s} " + " ".join(f"{p:>6d}" for p in probes))
    for label, metric, base, queries, nlist, with_pq in cases:
        truth = exact(base, queries, metric, 10)
        kinds = [("IVF-Flat", False)] + ([("IVF-PQ M16", True)] if with_pq else [])
        for kind, pq in kinds:
            idx = vorn.IVFIndex(base.shape[1], nlist, 1, metric=metric)
            if pq:
                idx.enable_pq(16, 256)
            idx.train(base, max_iters=10, seed=1)
            idx.add(base)
            values = []
            for p in probes:
                idx.nprobe = min(p, nlist)
                found, _ = idx.batch_query(queries, 10)
                values.append(recall(found, truth))
            print(f"  {label + ', ' + kind + f', nlist {nlist}':62s} " + " ".join(f"{v:6.3f}" for v in values))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="small data and few repeats")
    ap.add_argument("--repeat", type=int, default=None, help="interleaved repeats per ratio")
    ap.add_argument("--sections", default="flat,ivf,recall")
    args = ap.parse_args()
    repeat = args.repeat or (3 if args.quick else 7)
    import vorn

    print(f"vorn {vorn.__version__}; BLAS: {blas_info()}; env: {env_note()}; threads: {vorn.num_threads()}")
    sections = set(args.sections.split(","))
    if "flat" in sections:
        flat_section(args.quick, repeat)
    if "ivf" in sections:
        ivf_section(args.quick, repeat)
    if "recall" in sections:
        recall_section(args.quick)


if __name__ == "__main__":
    main()

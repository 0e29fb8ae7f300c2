"""Roofline benchmark: every headline path against its bound, measured in the same run.

For each path it prints the measured time, the bound and their ratio (medians
over interleaved repeats, so the machine's drift hits both sides alike; every
timed call runs in its steady state, see `steady`):

* ``FlatIndex.batch_query`` against the bare float32 product ``q @ x.T`` (NumPy,
  same process): Gaussian 200k x 128 (k = 10 and 100), a 62k x 256 unit-norm
  mixture standing in for text embeddings, MNIST 9k x 784.
* The same exact batch search under ``Metric.IP`` and ``Metric.COSINE``
  against the same bare product (the product is the same dot products;
  only the error bound and the distance formula change).
* IVF-Flat ``batch_query`` (mixture 200k x 128, nlist 1,024) against three
  bounds: streaming the probed lists' bytes once per query (a per-query
  baseline with no reuse: the list-major scan reads a list once for all the
  queries of a chunk that probe it); streaming each probed list once per
  chunk of queries (the batch's real memory traffic); and the arithmetic roof,
  one subtract and one multiply-add per stored element and query at the FMA
  rate that BLAS ``sgemm`` reaches in the same run (the machine's peak vector
  rate; OpenBLAS uses the widest vectors the CPU has, AVX-512 here, while the
  engine's kernels are AVX2). Single-query p50/p99 latency against
  streaming the coarse centroids and the probed lists once. The probed lists
  are found from the saved index's centroids; the streaming rate is that of a
  BLAS matrix-vector product over the stored vectors (all threads) and of a
  NumPy sum (one thread, for single queries).
* ``RefineIndex`` over IVF-PQ (k_factor 10, nprobe 32) against its base's own
  ``batch_query`` with k * k_factor results.
* Speed-ups against a previous release: IVF-PQ batch QPS (M 16, every PQ mode,
  nprobe 8/32/128), PQ and IVF-PQ training (OPENBLAS_NUM_THREADS unset and 1)
  and IVF-PQ ``add``. The previous release runs in its own virtualenv, given by
  ``--baseline-python`` or ``VORN_BASELINE_PYTHON``; both sides run the same
  worker code in fresh subprocesses, alternately. Skipped with a message when
  no baseline is given.

Usage: python benchmarks/bench_roofline.py [--quick] [--baseline-python PATH] [--repeat N]
       [--sections flat,metric,ivf,refine,speedup] [--speedup-tasks ivfpq_batch,ivfpq_batch_text,train,add]
``--quick`` shrinks every data set and repeat count so the whole run stays under
two minutes on the 2-core development VM.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from datasets import blas_info, clustered, docstrings, env_note, gaussian, mnist, timed  # noqa: E402


# OpenBLAS's threads spin for about 0.1 s after each multi-threaded call
# before they sleep; on a 2-core machine a call timed inside that window runs
# on one core. And after the machine idles even briefly, the next calls run
# up to 1.5x slower for a while (both sides alike). So every timed call is
# preceded by a quarter second of calls to the same function: the other
# side's threads have gone to sleep, and this side runs in its steady state.
WARM_SECONDS = 0.25


def steady(fn) -> float:
    """Seconds one call of fn takes in its steady state (after WARM_SECONDS of calls)."""
    end = time.perf_counter() + WARM_SECONDS
    fn()
    while time.perf_counter() < end:
        fn()
    return timed(fn)


def interleaved(fn_a, fn_b, repeat: int) -> tuple[float, float, float]:
    """Median time of a, of b, and median of the per-round ratios a / b."""
    ta, tb = [], []
    for _ in range(repeat):
        ta.append(steady(fn_a))
        tb.append(steady(fn_b))
    return statistics.median(ta), statistics.median(tb), statistics.median(a / b for a, b in zip(ta, tb))


def row(label: str, measured: str, bound: str, ratio: float, target: str) -> None:
    print(f"  {label:58s} {measured:>12s} {bound:>12s} {ratio:7.2f}x   target {target}")


def header(title: str, bound_name: str) -> None:
    print(f"\n[{title}]")
    print(f"  {'path':58s} {'vorn':>12s} {bound_name:>12s} {'ratio':>8s}")


def ms(t: float) -> str:
    return f"{t * 1e3:,.1f} ms"


# ---- exact batch search --------------------------------------------------------


def unit_mixture(n: int, dim: int, nq: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    base, queries = clustered(n, dim, nq, centers=300, spread=0.6, seed=seed)
    base /= np.linalg.norm(base, axis=1, keepdims=True)
    queries /= np.linalg.norm(queries, axis=1, keepdims=True)
    return base, queries


def flat_section(quick: bool, repeat: int) -> None:
    import vorn

    header("FlatIndex.batch_query vs bare product q @ x.T", "q @ x.T")
    n_gauss = 50_000 if quick else 200_000
    n_emb = 20_000 if quick else 62_000
    nq = 500 if quick else 1000
    sets = [(f"Gaussian {n_gauss // 1000}k x 128, k 10", gaussian(n_gauss, 128, 1), gaussian(nq, 128, 2), 10, "<= 1.10"),
            (f"Gaussian {n_gauss // 1000}k x 128, k 100", None, None, 100, "<= 1.25")]
    sets[1] = (sets[1][0], sets[0][1], sets[0][2], 100, "<= 1.25")
    eb, eq = unit_mixture(n_emb, 256, nq, 3)
    sets.append((f"unit-norm mixture {n_emb // 1000}k x 256, k 10", eb, eq, 10, "<= 1.10"))
    real = mnist()
    if real is not None:
        sets.append(("MNIST 9k x 784, k 10", real[0], real[1], 10, "<= 1.10"))
    for label, base, queries, k, target in sets:
        idx = vorn.FlatIndex(base.shape[1])
        idx.add(base)
        t_v, t_p, r = interleaved(lambda: idx.batch_query(queries, k), lambda: queries @ base.T, repeat)
        row(label, ms(t_v), ms(t_p), r, target)


def metric_section(quick: bool, repeat: int) -> None:
    import vorn

    header("FlatIndex.batch_query under IP and COSINE vs bare product q @ x.T, k 10", "q @ x.T")
    n_gauss = 50_000 if quick else 200_000
    n_emb = 20_000 if quick else 62_000
    nq = 500 if quick else 1000
    sets = [(f"Gaussian {n_gauss // 1000}k x 128", gaussian(n_gauss, 128, 1), gaussian(nq, 128, 2))]
    sets.append((f"unit-norm mixture {n_emb // 1000}k x 256", *unit_mixture(n_emb, 256, nq, 3)))
    real = mnist()
    if real is not None:
        sets.append(("MNIST 9k x 784", real[0], real[1]))
    for label, base, queries in sets:
        for metric in (vorn.Metric.IP, vorn.Metric.COSINE):
            idx = vorn.FlatIndex(base.shape[1], metric=metric)
            idx.add(base)
            t_v, t_p, r = interleaved(lambda: idx.batch_query(queries, 10), lambda: queries @ base.T, repeat)
            row(f"{label}, {metric.name}", ms(t_v), ms(t_p), r, "<= 1.10")
            del idx


# ---- IVF-Flat ---------------------------------------------------------------------


def ivf_layout(index, dim: int) -> tuple[np.ndarray, np.ndarray]:
    """Centroids and list lengths of a trained IVF-Flat index, read back from its saved file."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "ivf.vorn")
        index.save(path)
        raw = Path(path).read_bytes()
    pos = 4 + 4 + 1  # magic, version, kind
    _dim, nlist, _nprobe, _slots = struct.unpack_from("<QQQQ", raw, pos)
    pos += 32 + 2  # trained, pq_distance
    (count,) = struct.unpack_from("<Q", raw, pos)
    pos += 8
    centroids = np.frombuffer(raw, dtype="<f4", count=count, offset=pos).reshape(nlist, dim)
    pos += 4 * count + 1  # no codebook
    lengths = np.zeros(nlist, dtype=np.int64)
    for lst in range(nlist):
        (ids,) = struct.unpack_from("<Q", raw, pos)
        pos += 8 + 4 * ids
        (floats,) = struct.unpack_from("<Q", raw, pos)
        pos += 8 + 4 * floats
        lengths[lst] = ids
    return centroids, lengths


def probed_bytes(queries: np.ndarray, centroids: np.ndarray, lengths: np.ndarray, nprobe: int) -> np.ndarray:
    """Bytes of the lists each query probes (its nprobe nearest centroids)."""
    d = (queries**2).sum(1)[:, None] - 2.0 * queries @ centroids.T + (centroids**2).sum(1)[None, :]
    near = np.argpartition(d, nprobe - 1, axis=1)[:, :nprobe]
    return lengths[near].sum(1) * queries.shape[1] * 4


def chunk_bytes(queries: np.ndarray, centroids: np.ndarray, lengths: np.ndarray, nprobe: int) -> float:
    """Bytes the list-major batch scan reads: each list probed in a chunk once.

    Queries go in blocks of min(32 MiB / (nlist * 4), 1024), and a block in
    chunks bounded by 32 MiB of per-(query, probe) distance runs (one float
    per probed entry), as the engine's IVFIndex.query_block_size and
    chunk_queries do for stored vectors."""
    d = (queries**2).sum(1)[:, None] - 2.0 * queries @ centroids.T + (centroids**2).sum(1)[None, :]
    near = np.argpartition(d, nprobe - 1, axis=1)[:, :nprobe]
    nlist, dim = centroids.shape
    block = min((32 << 20) // (nlist * 4), 1024)
    total, start = 0.0, 0
    while start < len(queries):
        end, runs = start, 0
        limit = min(start + block, len(queries))
        while end < limit and (end == start or runs + lengths[near[end]].sum() * 4 <= (32 << 20)):
            runs += lengths[near[end]].sum() * 4
            end += 1
        total += lengths[np.unique(near[start:end])].sum() * dim * 4
        start = end
    return float(total)


def fma_rate(repeat: int) -> float:
    """Multiply-adds per second of BLAS sgemm on all threads (2 flops each)."""
    a = np.random.default_rng(0).standard_normal((2048, 512)).astype(np.float32)
    b = np.random.default_rng(1).standard_normal((512, 2048)).astype(np.float32)
    return 2048 * 512 * 2048 / statistics.median(steady(lambda: a @ b) for _ in range(repeat))


def stream_rate_all_threads(data: np.ndarray, repeat: int) -> float:
    ones = np.ones(data.shape[1], dtype=np.float32)
    return data.nbytes / statistics.median(steady(lambda: data @ ones) for _ in range(repeat))


def stream_rate_one_thread(data: np.ndarray, repeat: int) -> float:
    flat = data.reshape(-1)
    np.add.reduce(flat)
    return data.nbytes / statistics.median(timed(lambda: np.add.reduce(flat)) for _ in range(repeat))


def ivf_section(quick: bool, repeat: int) -> None:
    import vorn

    n = 50_000 if quick else 200_000
    nlist = 256 if quick else 1024
    nq = 500 if quick else 1000
    base, queries = clustered(n, 128, nq, seed=11)
    ivf = vorn.IVFIndex(128, nlist, 1)
    ivf.train(base, max_iters=10, seed=1)
    ivf.add(base)
    centroids, lengths = ivf_layout(ivf, 128)

    header(f"IVF-Flat batch_query, mixture {n // 1000}k x 128, nlist {nlist}, {nq} queries, k 10",
           "bound")
    for nprobe in (1, 8, 32):
        ivf.nprobe = nprobe
        total = float(probed_bytes(queries, centroids, lengths, nprobe).sum())
        once = chunk_bytes(queries, centroids, lengths, nprobe)
        # Subtract and multiply-add per stored element and query: two vector
        # operations per element, each at the FMA rate.
        elements = total / 4
        times, per_query, per_chunk, roof = [], [], [], []
        for _ in range(repeat):
            times.append(steady(lambda: ivf.batch_query(queries, 10)))
            rate = stream_rate_all_threads(base, 3)
            per_query.append(total / rate)
            per_chunk.append(once / rate)
            roof.append(2 * elements / fma_rate(3))
        t = statistics.median(times)
        row(f"nprobe {nprobe} ({total / nq / 1024:,.0f} KiB per query)", ms(t),
            ms(statistics.median(per_query)), statistics.median(x / y for x, y in zip(times, per_query)),
            ("<= 1.2" if nprobe == 1 else "<= 0.5") + " (per-query stream: no reuse)")
        row(f"  vs batch stream ({once / 2**20:,.1f} MiB: lists once per chunk)", ms(t),
            ms(statistics.median(per_chunk)), statistics.median(x / y for x, y in zip(times, per_chunk)),
            "(reported)")
        row("  vs arithmetic roof (sub + FMA per element, sgemm rate)", ms(t), ms(statistics.median(roof)),
            statistics.median(x / y for x, y in zip(times, roof)), "(reported)")
        if nprobe == 1:
            # Probe selection needs the queries' product with the centroids,
            # which the streaming bound leaves out; at nprobe 1 it is as much
            # arithmetic as the scan itself. Reported against the bound that
            # includes it.
            prods = []
            for i in range(repeat):
                prods.append(steady(lambda: queries @ centroids.T))
            p = statistics.median(prods)
            row("  vs per-query stream + q @ centroids.T", ms(t), ms(statistics.median(per_query) + p),
                statistics.median(x / (y + z) for x, y, z in zip(times, per_query, prods)), "(reported)")

    ivf.nprobe = 8
    single = 300 if quick else 1000
    per_query = probed_bytes(queries[:single], centroids, lengths, 8) + centroids.nbytes
    rate = stream_rate_one_thread(base, 5)
    lat = []
    steady(lambda: ivf.query(queries[0], 10))
    for q in queries[:single]:
        lat.append(timed(lambda: ivf.query(q, 10)))
    lat = np.array(lat)
    bound = float(np.median(per_query)) / rate
    header(f"IVF-Flat query, nprobe 8, {single} single queries", "stream bound")
    row("p50 latency", f"{np.median(lat) * 1e6:,.0f} us", f"{bound * 1e6:,.0f} us", float(np.median(lat)) / bound,
        "<= 1.3")
    row("p99 latency", f"{np.percentile(lat, 99) * 1e6:,.0f} us", f"{bound * 1e6:,.0f} us",
        float(np.percentile(lat, 99)) / bound, "(reported)")


# ---- refine -------------------------------------------------------------------------


def refine_section(quick: bool, repeat: int) -> None:
    import vorn

    header("RefineIndex over IVF-PQ (M 16), k_factor 10, nprobe 32, vs its base with k * k_factor", "base alone")
    n = 50_000 if quick else 200_000
    nq = 500 if quick else 1000
    sets = [(f"mixture {n // 1000}k x 128, nlist {256 if quick else 1024}", *clustered(n, 128, nq, seed=11),
             256 if quick else 1024)]
    real = mnist()
    if real is not None:
        sets.append(("MNIST 9k x 784, nlist 100", real[0], real[1], 100))
    for label, base, queries, nlist in sets:
        inner = vorn.IVFIndex(base.shape[1], nlist, 32)
        inner.enable_pq(16, 256)
        inner.train(base, max_iters=10, seed=1)
        refine = vorn.RefineIndex(inner, k_factor=10)
        refine.add(base)
        t_r, t_b, r = interleaved(lambda: refine.batch_query(queries, 10), lambda: inner.batch_query(queries, 100),
                                  repeat)
        # QPS ratio refine / base = time ratio base / refine.
        row(label + " (QPS ratio)", ms(t_r), ms(t_b), 1.0 / r, ">= 0.8")


# ---- speed-ups against a previous release -----------------------------------------


def worker(task: str, quick: bool) -> dict:
    """Runs one timing task with whatever `vorn` this interpreter imports."""
    import vorn

    n = 30_000 if quick else 200_000
    out: dict = {}
    if task in ("ivfpq_batch", "ivfpq_batch_text"):
        if task == "ivfpq_batch":
            nlist = 256 if quick else 1024
            nq = 300 if quick else 1000
            base, queries = clustered(n, 128, nq, seed=11)
        else:
            # Real text embeddings with the usual nlist = 4 sqrt(n): lists of
            # about 52 codes, where table work outweighs the scan.
            text = docstrings(n_queries=1000)
            if text is None:
                return out
            base, queries = text
            nlist, nq = 768, len(queries)
        ivf = vorn.IVFIndex(128, nlist, 8)
        ivf.enable_pq(16, 256)
        ivf.train(base, max_iters=10, seed=1)
        ivf.add(base)
        for mode in ("ADC per-list tables", "ADC precomputed", "SDC"):
            ivf.pq_distance = vorn.PQDistance.SDC if mode == "SDC" else vorn.PQDistance.ADC
            ivf.precomputed_tables = mode != "ADC per-list tables"
            for nprobe in (8, 32, 128):
                ivf.nprobe = nprobe
                ivf.batch_query(queries, 10)
                t = statistics.median(timed(lambda: ivf.batch_query(queries, 10)) for _ in range(3))
                out[f"{mode}, nprobe {nprobe}"] = nq / t
        if task == "ivfpq_batch_text":
            # A wrapper needs an empty base: a fresh one, trained alike.
            inner = vorn.IVFIndex(128, nlist, 32)
            inner.enable_pq(16, 256)
            inner.train(base, max_iters=10, seed=1)
            refine = vorn.RefineIndex(inner, k_factor=10)
            refine.add(base)
            refine.batch_query(queries, 10)
            t = statistics.median(timed(lambda: refine.batch_query(queries, 10)) for _ in range(3))
            out["Refine (k_factor 10) over ADC precomputed, nprobe 32"] = nq / t
    elif task == "train":
        m = 30_000 if quick else 100_000
        x = gaussian(m, 128, 5)
        cb = vorn.PQCodebook(128, 16, 256)
        out["PQCodebook.train 100k x 128 (M 16, K 256)" if not quick else "PQCodebook.train 30k x 128"] = 1.0 / timed(
            lambda: cb.train(x, max_iters=10, seed=1))
        ivf = vorn.IVFIndex(128, 1024 if not quick else 256, 8)
        ivf.enable_pq(16, 256)
        out["IVF-PQ train"] = 1.0 / timed(lambda: ivf.train(x, max_iters=10, seed=1))
    elif task == "add":
        sets = [("mixture", *clustered(n, 128, 10, seed=11), 1024 if not quick else 256)]
        real = mnist()
        if real is not None:
            sets.append(("MNIST", real[0], real[1], 100))
        for label, base, _q, nlist in sets:
            ivf = vorn.IVFIndex(base.shape[1], nlist, 8)
            ivf.enable_pq(16, 256)
            ivf.train(base, max_iters=5, seed=1)
            out[f"IVF-PQ add, {label} {base.shape[0] // 1000}k x {base.shape[1]}"] = base.shape[0] / timed(
                lambda: ivf.add(base))
    return out


def run_worker(python: str, task: str, quick: bool, env_extra: dict) -> dict:
    env = dict(os.environ)
    env.pop("OPENBLAS_NUM_THREADS", None)
    env.update(env_extra)
    args = [python, str(Path(__file__).resolve()), "--worker", task] + (["--quick"] if quick else [])
    res = subprocess.run(args, env=env, capture_output=True, text=True, check=True, cwd="/")
    return json.loads(res.stdout.strip().splitlines()[-1])


def speedup_section(baseline: str | None, quick: bool, repeat: int, tasks: set[str]) -> None:
    if not baseline:
        print("\n[skip] speed-ups against a previous release: no baseline interpreter "
              "(--baseline-python or VORN_BASELINE_PYTHON)")
        return
    if not Path(baseline).exists():
        print(f"\n[skip] speed-ups against a previous release: {baseline} not found")
        return
    plan = [("ivfpq_batch", {}, ">= 1.5", "IVF-PQ batch QPS, M 16"),
            ("ivfpq_batch_text", {}, ">= 1.5 (Refine >= 1.3)", "IVF-PQ batch QPS, M 16, docstrings 40k x 128, nlist 768"),
            ("train", {}, ">= 2", "training, OPENBLAS_NUM_THREADS unset"),
            ("train", {"OPENBLAS_NUM_THREADS": "1"}, ">= 1.0", "training, OPENBLAS_NUM_THREADS=1"),
            ("add", {}, ">= 2 / 1.5 (MNIST)", "IVF-PQ add throughput")]
    rounds = max(1, repeat // 2)
    for task, env, target, title in [p for p in plan if p[0] in tasks]:
        header(f"{title}: this build vs the previous release (rate per second)", "previous")
        cur, old = [], []
        for _ in range(rounds):
            cur.append(run_worker(sys.executable, task, quick, env))
            old.append(run_worker(baseline, task, quick, env))
        if not cur[0]:
            print("  [skip] no data for this task (the real data set is absent)")
            continue
        for key in cur[0]:
            c = statistics.median(r[key] for r in cur)
            o = statistics.median(r[key] for r in old)
            ratio = statistics.median(a[key] / b[key] for a, b in zip(cur, old))
            row(key, f"{c:,.2f}", f"{o:,.2f}", ratio, target)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="small data and few repeats (under two minutes)")
    ap.add_argument("--repeat", type=int, default=None, help="interleaved repeats per ratio")
    ap.add_argument("--baseline-python", default=os.environ.get("VORN_BASELINE_PYTHON"),
                    help="interpreter whose vorn is the previous release (default: $VORN_BASELINE_PYTHON)")
    ap.add_argument("--sections", default="flat,metric,ivf,refine,speedup",
                    help="comma-separated subset of flat, ivf, refine, speedup (default: all)")
    ap.add_argument("--speedup-tasks", default="ivfpq_batch,ivfpq_batch_text,train,add",
                    help="comma-separated subset of ivfpq_batch, train, add (default: all)")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        print(json.dumps(worker(args.worker, args.quick)))
        return
    import vorn

    repeat = args.repeat or (3 if args.quick else 7)
    print(f"BLAS: {blas_info()}; OpenBLAS environment: {env_note()}; vorn threads = {vorn.num_threads()}")
    print("ratio = vorn time / bound (medians of interleaved repeats); below 1 is faster than the bound")
    sections = set(args.sections.split(","))
    if "flat" in sections:
        flat_section(args.quick, repeat)
    if "metric" in sections:
        metric_section(args.quick, repeat)
    if "ivf" in sections:
        ivf_section(args.quick, repeat)
    if "refine" in sections:
        refine_section(args.quick, repeat)
    if "speedup" in sections:
        speedup_section(args.baseline_python, args.quick, repeat, set(args.speedup_tasks.split(",")))


if __name__ == "__main__":
    main()

"""Cost of progress reporting and how fast Ctrl-C stops a long call.

1. Overhead: IVF-PQ train, add and batch_query timed on the main thread (where
   every long call runs under the Ctrl-C observer), on the main thread inside
   vorn.progress() (a bar, tqdm when installed) and on another thread (no
   observer at all, the bound). Ratios are against the bound.
2. Stop latency: SIGINT sent from a timer thread during a long train, add and
   batch_query; prints the time from the signal to the KeyboardInterrupt.

Usage: python benchmarks/bench_progress.py [--n 20000] [--dim 64] [--queries 2000]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import signal
import threading
import time

import numpy as np

import vorn
from datasets import env_note, gaussian, mnist, timed


def on_other_thread(fn) -> float:
    out = []
    t = threading.Thread(target=lambda: out.append(timed(fn)))
    t.start()
    t.join()
    return out[0]


def pq_m(dim: int) -> int:
    return next(m for m in (16, 8, 4, 2, 1) if dim % m == 0)


def overhead(name: str, data: np.ndarray, queries: np.ndarray) -> None:
    n, dim = data.shape
    m = pq_m(dim)
    print(f"\n[{name}] {n} x {dim}, {len(queries)} queries; IVF-PQ nlist 256, M = {m}")

    def fresh():
        ivf = vorn.IVFIndex(dim, 256, nprobe=8)
        ivf.enable_pq(m)
        return ivf

    trained = fresh()
    trained.train(data, max_iters=10, seed=1)
    filled = fresh()
    filled.train(data, max_iters=10, seed=1)
    filled.add(data)

    def add_call():
        ivf = fresh()
        ivf.train(data[: 256 * 40], max_iters=2, seed=1)
        return lambda: ivf.add(data)

    calls = {
        "train (10 iterations)": lambda: (lambda ivf: lambda: ivf.train(data, max_iters=10, seed=1))(fresh()),
        "add": add_call,
        "batch_query": lambda: (lambda: filled.batch_query(queries, 10)),
    }
    sink = io.StringIO()
    for label, make in calls.items():
        best = {"no observer (other thread)": float("inf"), "main thread": float("inf"), "progress()": float("inf")}
        for _ in range(3):
            best["no observer (other thread)"] = min(best["no observer (other thread)"], on_other_thread(make()))
            best["main thread"] = min(best["main thread"], timed(make()))
            fn = make()
            with contextlib.redirect_stderr(sink), vorn.progress():
                best["progress()"] = min(best["progress()"], timed(fn))
        bound = best["no observer (other thread)"]
        parts = ", ".join(f"{k} {v * 1e3:.0f} ms ({v / bound:.2f}x)" for k, v in best.items())
        print(f"  {label:<22} {parts}")


def stop_latency(data: np.ndarray) -> None:
    n, dim = data.shape
    print(f"\n[stop latency] SIGINT 0.5 s into each call; {n} x {dim}")
    ivf = vorn.IVFIndex(dim, 256)
    ivf.enable_pq(pq_m(dim))
    ivf.train(data[: 256 * 40], max_iters=2, seed=1)
    flat = vorn.FlatIndex(dim)
    flat.add(data)
    big = np.tile(data, (20, 1))
    calls = {
        "train": lambda: vorn.IVFIndex(dim, 256).train(data, max_iters=1_000_000, seed=1),
        "add (IVF-PQ)": lambda: ivf.add(big),
        "batch_query (flat)": lambda: flat.batch_query(big, 10),
    }
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        for label, fn in calls.items():
            sent = []
            timer = threading.Timer(0.5, lambda: (sent.append(time.perf_counter()), os.kill(os.getpid(), signal.SIGINT)))
            timer.start()
            try:
                fn()
                print(f"  {label:<20} finished before the signal")
            except KeyboardInterrupt:
                print(f"  {label:<20} stopped {1e3 * (time.perf_counter() - sent[0]):.0f} ms after SIGINT")
            finally:
                timer.cancel()
                timer.join()
    finally:
        signal.signal(signal.SIGINT, previous)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=20_000)
    ap.add_argument("--dim", type=int, default=64)
    ap.add_argument("--queries", type=int, default=2000)
    args = ap.parse_args()
    print(f"vorn {vorn.__version__}, threads {vorn.num_threads()}, env: {env_note()}")
    data = gaussian(args.n, args.dim)
    overhead("synthetic", data, gaussian(args.queries, args.dim, seed=1))
    real = mnist()
    if real is not None:
        base, queries = real
        overhead("MNIST", base, queries)
    stop_latency(data)


if __name__ == "__main__":
    main()

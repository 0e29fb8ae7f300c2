"""Data sets shared by the benchmark scripts.

Synthetic data is generated here; the real data set is MNIST's 10,000 test
images read from ``../shared/data`` relative to the project root, when present.
"""

from __future__ import annotations

import gzip
import os
import struct
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
MNIST_PATH = ROOT.parent / "shared" / "data" / "mnist-t10k-images-idx3-ubyte.gz"
DOCSTRINGS_PATH = ROOT.parent / "shared" / "data" / "docstrings-40465x128.npy.gz"


def gaussian(n: int, dim: int, seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n, dim), dtype=np.float32)


def clustered(n: int, dim: int, n_queries: int, centers: int = 1000, spread: float = 1.0, seed: int = 0):
    """Gaussian mixture: base vectors and queries drawn from the same mixture."""
    rng = np.random.default_rng(seed)
    means = rng.standard_normal((centers, dim), dtype=np.float32)
    def draw(m: int) -> np.ndarray:
        which = rng.integers(0, centers, size=m)
        return (means[which] + spread * rng.standard_normal((m, dim), dtype=np.float32)).astype(np.float32)
    return draw(n), draw(n_queries)


def mnist(n_base: int = 9000) -> tuple[np.ndarray, np.ndarray] | None:
    """MNIST test images as float32 rows of 784 values, split into base and
    queries (the first n_base and the rest), or None when the file is absent."""
    if not MNIST_PATH.exists():
        print(f"[skip] real data set not found at {MNIST_PATH}; MNIST runs are skipped")
        return None
    with gzip.open(MNIST_PATH, "rb") as f:
        magic, count, rows, cols = struct.unpack(">IIII", f.read(16))
        if magic != 0x00000803:
            raise ValueError(f"unexpected IDX magic {magic:#x} in {MNIST_PATH}")
        pixels = np.frombuffer(f.read(count * rows * cols), dtype=np.uint8)
    data = pixels.reshape(count, rows * cols).astype(np.float32)
    return np.ascontiguousarray(data[:n_base]), np.ascontiguousarray(data[n_base:])


def docstrings(n_queries: int = 1000, seed: int = 0) -> tuple[np.ndarray, np.ndarray] | None:
    """Real text embeddings (40,465 x 128, unit rows) split into base and a
    seeded random n_queries rows as queries, or None when the file is absent."""
    if not DOCSTRINGS_PATH.exists():
        print(f"[skip] real data set not found at {DOCSTRINGS_PATH}; text-embedding runs are skipped")
        return None
    import io
    with gzip.open(DOCSTRINGS_PATH, "rb") as f:
        data = np.load(io.BytesIO(f.read())).astype(np.float32, copy=False)
    rng = np.random.default_rng(seed)
    is_query = np.zeros(len(data), dtype=bool)
    is_query[rng.choice(len(data), size=n_queries, replace=False)] = True
    return np.ascontiguousarray(data[~is_query]), np.ascontiguousarray(data[is_query])


def numpy_knn(base: np.ndarray, queries: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray]:
    """Brute-force squared-L2 k-NN with one BLAS matmul and argpartition: the
    baseline every benchmark compares against."""
    base_norms = np.einsum("ij,ij->i", base, base)
    q_norms = np.einsum("ij,ij->i", queries, queries)
    d = q_norms[:, None] - 2.0 * (queries @ base.T) + base_norms[None, :]
    k = min(k, base.shape[0])
    part = np.argpartition(d, k - 1, axis=1)[:, :k]
    pd = np.take_along_axis(d, part, axis=1)
    order = np.argsort(pd, axis=1, kind="stable")
    return np.take_along_axis(part, order, axis=1), np.take_along_axis(pd, order, axis=1)


def batch_qps(index, queries: np.ndarray, k: int, repeat: int = 2) -> tuple[float, np.ndarray]:
    """Best-of-`repeat` batch_query throughput (queries/s) and the ids found."""
    import time
    best, found = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        found, _ = index.batch_query(queries, k)
        best = min(best, time.perf_counter() - t0)
    return len(queries) / best, found


def recall_at_k(found: np.ndarray, truth: np.ndarray) -> float:
    k = truth.shape[1]
    hits = sum(len(set(f[:k].tolist()) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / truth.size


def blas_info() -> str:
    try:
        from threadpoolctl import threadpool_info  # optional
        infos = [f"{i.get('internal_api')} {i.get('version')} ({i.get('num_threads')} threads, "
                 f"{i.get('architecture')})" for i in threadpool_info() if i.get("user_api") == "blas"]
        return "; ".join(infos) or "unknown"
    except ImportError:
        return "unknown (install threadpoolctl to show)"


def env_note() -> str:
    keys = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE", "OPENBLAS_NUM_THREADS")
    return ", ".join(f"{k}={os.environ[k]}" for k in keys if k in os.environ) or "none"


def timed(fn) -> float:
    """Seconds one call of fn takes."""
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def best_of(fn, repeat: int = 3) -> float:
    """The fastest of `repeat` calls of fn, in seconds."""
    return min(timed(fn) for _ in range(repeat))

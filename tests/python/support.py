"""Helpers shared by the Python tests (fixtures live in conftest.py)."""
import gc
import threading

import numpy as np

import vorn

DIM = 8


def trained_ivf(training, nprobe=10, pq=None, sq=None, **kwargs):
    """An IVF index of 100 lists trained on `training`, optionally with PQ (M,
    K) or a scalar quantizer ("sq8", "fp16")."""
    index = vorn.IVFIndex(DIM, 100, nprobe, **kwargs)
    if pq is not None:
        index.enable_pq(*pq)
    if sq is not None:
        index.enable_sq(sq)
    index.train(training, max_iters=4, seed=7)
    return index


def collect():
    gc.collect()
    gc.collect()


def exact_neighbours(data, query, k):
    """Ids of the k nearest rows of `data` (squared L2, ties to the lower row)."""
    d = ((data.astype(np.float64) - query.astype(np.float64)) ** 2).sum(axis=1)
    return np.argsort(d, kind="stable")[:k]


JOIN_TIMEOUT = 300.0  # seconds; only a deadlock comes near it


def run_threads(*targets):
    """Runs each target on its own thread, fails if any is still running after
    JOIN_TIMEOUT (a deadlock), and re-raises the first failure."""
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(t,), daemon=True) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    alive = [t for t in threads if t.is_alive()]
    assert not alive, f"{len(alive)} threads still running: deadlock"
    if errors:
        raise errors[0]

"""Helpers shared by the Python tests (fixtures live in conftest.py)."""
import gc

import numpy as np

import vorn

DIM = 8


def trained_ivf(training, nprobe=10, pq=None, **kwargs):
    """An IVF index of 100 lists trained on `training`, optionally with PQ (M, K)."""
    index = vorn.IVFIndex(DIM, 100, nprobe, **kwargs)
    if pq is not None:
        index.enable_pq(*pq)
    index.train(training, max_iters=4, seed=7)
    return index


def collect():
    gc.collect()
    gc.collect()


def exact_neighbours(data, query, k):
    """Ids of the k nearest rows of `data` (squared L2, ties to the lower row)."""
    d = ((data.astype(np.float64) - query.astype(np.float64)) ** 2).sum(axis=1)
    return np.argsort(d, kind="stable")[:k]

"""The checks of the vectors and ids given to ShardedIndex.add and
add_dataset, and the tasks that check and split a Ray Dataset's blocks on
Ray's workers (so blocks never pass through the driver). Ids are parsed by
vorn itself (vorn._ids), so they are refused with vorn's messages.

Functions of their arguments only, with no state: the driver calls the
checks under ShardedIndex's lock, Ray's workers run the block tasks.
"""
from __future__ import annotations

import numpy as np
import ray

import vorn

IDS_REQUIRED = "ids are required: this index was created with custom ids"


def vectors(data, dim, not_2d):
    """data as a float32 array of rows of dim values; TypeError not_2d for
    anything but rows."""
    rows = np.asarray(data, dtype=np.float32)
    if rows.ndim != 2:
        raise TypeError(not_2d)
    if rows.shape[1] != dim:
        raise ValueError("vector dimension does not match index dimension")
    return rows


def custom_ids(ids, n):
    """The caller's ids of n new rows as an int64 array: one per row, each
    >= 0."""
    ids = vorn._ids(ids)
    if len(ids) != n:
        raise ValueError("ids must have one entry per row of data")
    if np.any(ids < 0):
        raise ValueError(f"ids must be >= 0, got {int(ids[np.argmax(ids < 0)])}")
    return ids


# The driver's helper tasks only check and split blocks; they ask for a small
# CPU share so that they still run where the shards hold most of the CPUs.
_HELPER_CPUS = 0.25


@ray.remote(num_cpus=_HELPER_CPUS)
def _validate_block(block, column, id_column, dim, custom):
    """Rows in this block, after the checks add() makes on its arguments."""
    rows = _block_rows(block, column, dim)
    if custom:
        _block_ids(block, id_column, len(rows))
    return len(rows)


def _block_rows(block, column, dim):
    if column not in block:
        raise ValueError(f"the dataset has no column {column!r}")
    rows = block[column]
    if rows.dtype == object:  # a column of per-row arrays
        rows = np.stack(rows) if len(rows) else np.empty((0, dim))
    return vectors(rows, dim, f"column {column!r} must hold vectors (a 2-D array per block)")


def _block_ids(block, id_column, n):
    if id_column is None:
        raise ValueError(IDS_REQUIRED)
    if id_column not in block:
        raise ValueError(f"the dataset has no column {id_column!r}")
    return custom_ids(block[id_column], n)


@ray.remote(num_cpus=_HELPER_CPUS)
def _split_block(block, column, id_column, dim, custom, start, num_shards):
    """This block's rows as one (ids, rows) part per shard; ids are the
    block's own (custom ids) or start, start + 1, ... (sequential)."""
    rows = _block_rows(block, column, dim)
    ids = _block_ids(block, id_column, len(rows)) if custom else np.arange(start, start + len(rows), dtype=np.int64)
    owner = ids % num_shards
    return tuple((ids[owner == s], rows[owner == s]) for s in range(num_shards))
